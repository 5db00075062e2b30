#include "sys/services.h"

#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "base/format.h"
#include "base/io.h"

namespace ferrowick::sys {

namespace fs = std::filesystem;

FileSystem::FileSystem()
    : Exists([](const std::string& p) {
        // A dangling link is there too: it names something to replace or remove.
        std::error_code ec;
        return fs::exists(fs::symlink_status(p, ec));
      }),
      Writable([](const std::string& dir) { return ::access(dir.c_str(), W_OK) == 0; }),
      RemoveAll([](const std::string& p) -> base::Outcome {
        std::error_code ec;
        fs::remove_all(p, ec);
        if (ec) return base::Err(base::Errorf("removing %s: %s", p, ec.message()));
        return {};
      }),
      WriteFile([](const std::string& path, const std::string& content) -> base::Outcome {
        std::error_code ec;
        fs::create_directories(fs::path(path).parent_path(), ec);
        if (ec) return base::Err(base::Errorf("creating %s: %s", fs::path(path).parent_path().string(), ec.message()));
        return base::ReplaceFile(path, content, 0644);
      }) {}

}  // namespace ferrowick::sys
