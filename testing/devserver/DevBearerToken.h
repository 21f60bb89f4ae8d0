#pragma once

#include <filesystem>
#include <string>

namespace devserver {

// Whether an "Authorization" header value is the agent's bearer token: "Bearer " and a JSON web
// token whose RS256 signature the key of the agent certificate (a PEM file) verifies.
bool bearerTokenSignedBy(const std::string& authorization,
                         const std::filesystem::path& certificate);

}  // namespace devserver
