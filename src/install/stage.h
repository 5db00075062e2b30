// What the installer's stages act through: the console they report to and
// ask on, the machine (its tools, where the engine is looked for), the store
// of the application's own AWS key, and the stack template they deploy. The
// defaults are the process's own; tests replace each part. A stage that
// cannot go on returns its message as an error; the command that ran it
// reports it and ends the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/secret_store.h"
#include "tunnel/lifecycle.h"
#include "ui/console.h"

namespace ferrowick::install {

struct StageEnv {
  ui::Console* Console = &ui::Default();
  // The platform whose tools run (sudo), and where the engine is searched for.
  tunnel::Machine Machine;
  // The store of the application's own key; null means the platform's store.
  base::SecretStore* Secrets = nullptr;
  // The stack template; empty means the one the program carries.
  std::string Template;

  template <class... A>
  void Step(std::string_view format, const A&... args) const { report(ui::Kind::kStep, base::Sprintf(format, args...)); }
  template <class... A>
  void Done(std::string_view format, const A&... args) const { report(ui::Kind::kDone, base::Sprintf(format, args...)); }
  template <class... A>
  void Warn(std::string_view format, const A&... args) const { report(ui::Kind::kWarn, base::Sprintf(format, args...)); }
  template <class... A>
  void Info(std::string_view format, const A&... args) const { report(ui::Kind::kInfo, base::Sprintf(format, args...)); }

  // The secret store to use: Secrets, or the platform's own (made once).
  base::SecretStore& Store() const;

 private:
  void report(ui::Kind kind, const std::string& message) const { Console->Report(kind, message); }
  mutable std::shared_ptr<base::SecretStore> own_;
};

}  // namespace ferrowick::install
