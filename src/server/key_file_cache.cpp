// Reading an authorized-key file at every login, parsing it only when its bytes changed.
#include "server/key_file_cache.h"

#include "base/files.h"

namespace talvex::server {

base::Result<std::shared_ptr<const keys::AuthorizedSet>> KeyFileCache::load() const {
  auto data = base::readFile(path_);
  if (!data) {
    if (base::isNotFound(data.error())) return std::make_shared<const keys::AuthorizedSet>();
    return base::fail(std::move(data.error()));
  }
  {
    std::lock_guard lock(mu_);
    if (parsed_ && content_ == *data) return parsed_;
  }
  // Parsed without the lock: logins that meet a changed file at once may parse it twice, but never
  // wait for one another.
  auto parsed = keys::ParseAuthorized(*data, path_);
  if (!parsed) return base::fail(std::move(parsed.error()));
  auto shared = std::make_shared<const keys::AuthorizedSet>(std::move(*parsed));
  std::lock_guard lock(mu_);
  content_ = std::move(*data);
  parsed_ = shared;
  return shared;
}

}  // namespace talvex::server
