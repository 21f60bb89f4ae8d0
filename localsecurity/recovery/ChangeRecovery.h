#pragma once

#include "base/config/util/DependencyContainer.h"

namespace zv::localsecurity {

// Settles, at the daemon's start and before any request, every report a kill or a failed spool
// left in the account change journal. A recorded password change whose new password is set is
// reported with the accounts its report names, in an event carrying the id it was recorded
// under (so the server can tell a repeat), unless the spool already holds that event; when the
// event cannot be spooled the old password is put back. A change never made, or overtaken since,
// is dropped; a change whose recorded old password is damaged is judged by its new one alone:
// reported when the account holds it, otherwise kept. One line for each change. A user whose
// first password is reported is finished. The service account's recorded password change is
// settled first, without an event (see ServiceAccountPasswordChange). Nothing is resolved from
// the services while the journal is empty.
void recoverUnreportedChanges(DependencyContainer& services);

}  // namespace zv::localsecurity
