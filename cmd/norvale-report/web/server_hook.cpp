// The server's entry into the pages: makePages() with the default settings.
#include "cmd/norvale-report/pages.h"
#include "cmd/norvale-report/web/handler.h"

namespace norvale::report {

PageHandler makePages(Store& store, const PageOptions&) {
  // Whether a request came over TLS is read from each request (it decides
  // the cookies' Secure attribute), so the server-wide flag is not needed.
  return web::MakePageHandler(store);
}

}  // namespace norvale::report
