// The server without its web pages: only the API answers.

#include "cmd/norvale-report/pages.h"

namespace norvale::report {

PageHandler makePages(Store&, const PageOptions&) { return {}; }

}  // namespace norvale::report
