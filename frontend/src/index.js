// The page's main module.
import './index.css';

import {renderAlivePage} from './screens/alive/alivePage.js';

renderAlivePage(document.getElementById('app'));
