// The page's main module: its one style sheet and the boot.
import './index.css';

import {boot} from './screens/boot/boot.js';

boot();
