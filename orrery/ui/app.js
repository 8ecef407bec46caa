// The control panel page's entry: the frame around the screens (this machine, the cloud pill,
// the banner, the footer), the screens themselves, and the status poll that feeds them. The
// screens and how one is added are described at the top of shared.js.
import { $, ago, cloudTone, onStatus, pollStatus, startScreens } from './shared.js';
import overview from './screens/overview.js';
import catalogue from './screens/catalogue.js';
import drive from './screens/drive.js';
import search from './screens/search.js';
import copy from './screens/copy.js';
import history from './screens/history.js';
import settings from './screens/settings.js';
import account from './screens/account.js';
import studio from './screens/studio.js';

function frame(st) {
  $('machine').textContent = [st.machine, st.operator].filter(Boolean).join(' · ');
  $('footer-version').textContent = `CORVIDA ${st.version || ''}`;
  $('footer-address').textContent = st.port ? `127.0.0.1:${st.port}` : '';
  const banner = $('banner');
  banner.className = 'banner';
  banner.hidden = !st.starting;
  banner.textContent = st.starting ? 'CORVIDA is starting — drives appear in a moment.' : '';
  const s = st.sync || {};
  $('cloud-pill').className = 'pill ' + cloudTone(s);
  const waiting = s.enabled && s.pending ? ` · ${s.pending.toLocaleString('en-US')} waiting` : '';
  $('cloud-pill-text').textContent = s.enabled ? `Cloud: ${s.status || '—'}${waiting}` : 'Local only';
  $('cloud-pill').title = s.last_error || (s.last_ok ? `Last upload ${ago(s.last_ok)}` : '');
}

function lost() {
  const banner = $('banner');
  banner.className = 'banner bad';
  banner.textContent = 'Can’t reach CORVIDA. Is it still running?';
  banner.hidden = false;
}

onStatus(frame);
startScreens([overview, catalogue, drive, search, copy, history, studio, settings, account]);
onStatus((st) => (document.body.dataset.state = st.starting ? 'starting' : 'running'));
pollStatus(lost);
