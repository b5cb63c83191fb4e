// The page's main module.
import './index.css';

import {renderAlivePage} from './alivePage.js';

renderAlivePage(document.getElementById('app'));
