// The page in Chromium: every group of cases in one process, sharing one browser.
import './layout.cases.mjs';
import './formats.cases.mjs';
import './book.cases.mjs';
import './session.cases.mjs';
import './keyboard.cases.mjs';
import './settings.cases.mjs';
