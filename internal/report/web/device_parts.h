// Pieces of the device page kept in files of their own: the state banner
// and a violation's evidence.
#pragma once

#include <string>

#include "internal/report/web/view.h"

namespace norvale::web::device {

// The state, why or what an administrator last did, one time at most, and
// the key and chain actions.
void Banner(std::string& out, const DeviceView& v);

// The offending event decoded member by member, beside the stored event it
// contradicts when there is one (`stored`, may be null) with the differing
// members marked; then the line exactly as received.
void Evidence(std::string& out, std::string_view offending, const std::string* stored);

}  // namespace norvale::web::device
