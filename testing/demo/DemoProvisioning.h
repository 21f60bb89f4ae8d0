#pragma once

#include <string>

namespace demo {

// Starts the local security daemon and has it provision the user and the group that the two
// client item files describe, as the core daemon's commands do (one request with both, then
// each alone): shows their account lines in the root's fixture accounts and the event spooled
// for them, then sends the same requests again and shows that no account file changed and no
// event was spooled. The server's certificate (a PEM file) is trusted first if the registration
// did not leave it trusted. Refuses to run unless the directory settings name an account root
// of their own, so the machine's own accounts are never changed.
int showProvisioning(const std::string& program, const std::string& serverCertificate,
                     const std::string& userItem, const std::string& groupItem);

}  // namespace demo
