// The style sheet and script of the ledger pages.

#include "web_assets.h"

namespace tarvish::server {

// Holds the pages' styling and behaviour as two constant texts compiled into the program. The
// header's extern declarations give these constants external linkage; without that include, const
// would keep them local to this source. The script waits for the parsed document and then attaches
// its handlers once, so elements added later get none. A form with data-confirm shows that text on
// submit and is stopped if the user declines. A select with data-autosubmit must belong to a form,
// which it submits on change through requestSubmit; unlike submit(), that raises the submit event,
// so a confirmation on the same form still runs.
const std::string_view kLedgerCss =
    R"css(:root { color-scheme: light dark; font-family: system-ui, sans-serif; }
body { margin: 0; }
header nav { display: flex; gap: 1rem; align-items: center; padding: 0.6rem 1rem;
  border-bottom: 1px solid #8884; }
header nav a[aria-current="page"] { font-weight: bold; text-decoration: none; }
header form.logout { margin-left: auto; }
main { padding: 0 1rem 2rem; max-width: 70rem; }
form.filter { display: flex; flex-wrap: wrap; gap: 0.6rem 1rem; align-items: end; }
form.filter label { display: flex; flex-direction: column; font-size: 0.9rem; }
table { border-collapse: collapse; margin: 1rem 0; }
caption { text-align: left; font-weight: bold; }
th, td { padding: 0.25rem 0.6rem; border-bottom: 1px solid #8883; text-align: left;
  vertical-align: top; }
.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.out { color: #b3261e; }
.counterparty, .legs, .raw { color: #666; font-size: 0.9rem; }
tr.removed { opacity: 0.6; }
.error { color: #b3261e; }
.warning { color: #8a5300; }
.pager { display: flex; gap: 1rem; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 0.2rem 1rem; }
dl.facts dt { font-weight: bold; }
dl.facts dd { margin: 0; overflow-wrap: anywhere; }
.actions { display: flex; gap: 1rem; }
ol.timeline { list-style: none; padding: 0; border-left: 3px solid #8886; }
ol.timeline li { padding: 0.3rem 0.8rem; overflow-wrap: anywhere; }
ol.timeline .offset { font-variant-numeric: tabular-nums; color: #666; }
ol.timeline .kind { font-size: 0.8rem; text-transform: uppercase; letter-spacing: 0.05em; }
ol.timeline li.error { background: #b3261e22; }
ol.timeline li.failed { background: #f9a82544; border-left: 4px solid #e37400; }
ol.timeline li.navigation .detail { font-family: monospace; }
ol.timeline pre { white-space: pre-wrap; }
.notice { padding: 0.5rem; background: #1e88e522; }
form.inline { display: inline; margin-left: 0.5rem; }
.new { font-weight: bold; }
.balance-ok { color: #1b6e20; }
ul.breaks li { overflow-wrap: anywhere; }
)css";

// Only enhancements: the pages read and work without it.
const std::string_view kLedgerJs = R"js('use strict';
document.addEventListener('DOMContentLoaded', () => {
  for (const form of document.querySelectorAll('form[data-confirm]')) {
    form.addEventListener('submit', (event) => {
      if (!window.confirm(form.dataset.confirm)) {
        event.preventDefault();
      }
    });
  }
  for (const select of document.querySelectorAll('select[data-autosubmit]')) {
    select.addEventListener('change', () => select.form.requestSubmit());
  }
});
)js";

}  // namespace tarvish::server
