#pragma once

// The hook between the server and its web pages: the pages, when built in,
// provide makePages(); without them every non-API path answers 404.

#include "internal/report/http_message.h"
#include "internal/report/store.h"

namespace norvale::report {

struct PageOptions {
  bool tls = false;  // whether the server is serving over TLS
};

PageHandler makePages(Store& store, const PageOptions& opts);

}  // namespace norvale::report
