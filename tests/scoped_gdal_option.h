#pragma once
// A GDAL configuration option set for a scope, for the whole process (the
// reader runs on a thread of its own), and back as it was after.

#include <cpl_conv.h>

#include <optional>
#include <string>

class ScopedGdalOption {
  public:
    ScopedGdalOption(const char* key, const char* value) : key_(key)
    {
        if (const char* old = CPLGetConfigOption(key, nullptr)) {
            old_ = old;
        }
        CPLSetConfigOption(key, value);
    }
    ~ScopedGdalOption() { CPLSetConfigOption(key_.c_str(), old_ ? old_->c_str() : nullptr); }
    ScopedGdalOption(const ScopedGdalOption&) = delete;
    ScopedGdalOption& operator=(const ScopedGdalOption&) = delete;

  private:
    std::string key_;
    std::optional<std::string> old_;
};
