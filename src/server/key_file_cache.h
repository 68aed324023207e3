// One authorized-key file of the data directory as the daemon's authentication reads it: afresh at
// every login, so an edit counts from the next one, but parsed again only when its bytes differ from
// those parsed last. Parsing builds a key object for every line, the part of a login that grows with
// the fleet; reading and comparing a file of a few thousand lines costs microseconds.
//
// Thread safety: load() may be called from any thread; the cached result is shared, never changed.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "keys/authorized.h"

namespace talvex::server {

class KeyFileCache {
 public:
  explicit KeyFileCache(std::string path) : path_(std::move(path)) {}

  // The file's entries; a missing file is an empty set, a bad line the error of keys::ParseAuthorized.
  base::Result<std::shared_ptr<const keys::AuthorizedSet>> load() const;

 private:
  const std::string path_;
  mutable std::mutex mu_;
  mutable std::string content_;                          // guarded by mu_: the bytes parsed last
  mutable std::shared_ptr<const keys::AuthorizedSet> parsed_;  // guarded by mu_: their entries
};

}  // namespace talvex::server
