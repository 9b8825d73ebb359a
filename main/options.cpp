#include "main/options.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/printer.h"

Options options;
std::string RootCA, ClientCert, ClientKey, VekServerConnStr, SslConnStr;

namespace {

// A text option: its name (without dashes), usage text and the field it fills.
struct FlagDef {
  std::string name;
  std::string usage;
  // Not owned: the field must outlive the FlagSet, which holds for the global record used here.
  std::string* value;
};

class FlagSet {
 public:
  void stringVar(std::string* field, std::string name, std::string defaultValue,
                 std::string usage) {
    *field = std::move(defaultValue);
    defs_.push_back({std::move(name), std::move(usage), field});
  }

  // Returns when every argument up to the end of the options has been taken;
  // a help request or a bad argument ends the process here.
  void parse(const char* program, const std::vector<std::string>& args) const {
    // The loop header does not advance `i`; the body does, once for the option and once more for a
    // separate value. "-kv a:1" takes two arguments, "-kv=a:1" one. A repeated option overwrites
    // the earlier value.
    for (size_t i = 0; i < args.size();) {
      const std::string& arg = args[i];
      // A lone "-" or anything not starting with a dash ends the options.
      if (arg.size() < 2 || arg[0] != '-') return;
      size_t dashes = 1;
      if (arg[1] == '-') {
        dashes = 2;
        if (arg.size() == 2) return;  // "--" ends the options and is consumed
      }
      std::string name = arg.substr(dashes);
      if (name.empty() || name[0] == '-' || name[0] == '=')
        fail(program, "bad flag syntax: " + arg);
      ++i;

      bool hasValue = false;
      std::string value;
      // Only the first "=" splits, so "kv=a=b" gives the name "kv" and the value "a=b". For "kv="
      // the value is empty but present, so the next argument is not taken as the value.
      if (size_t eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
      }

      const FlagDef* def = find(name);
      if (def == nullptr) {
        // Reached only when no defined flag matches, so a flag registered as "h" or "help" would
        // replace the built-in help.
        if (name == "h" || name == "help") {
          usage(program);
          ::_exit(0);
        }
        fail(program, "flag provided but not defined: -" + name);
      }
      if (!hasValue) {
        if (i == args.size()) fail(program, "flag needs an argument: -" + name);
        value = args[i++];  // whatever it is, even another option
      }
      *def->value = value;
    }
  }

  void usage(const char* program) const {
    std::vector<const FlagDef*> sorted;
    for (const auto& d : defs_) sorted.push_back(&d);
    std::sort(sorted.begin(), sorted.end(),
              [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; });
    std::string text = fmt::format("Usage of {}:\n", program);
    // Every default is empty, so none is shown.
    for (const FlagDef* d : sorted)
      text += fmt::format("  -{} string\n    \t{}\n", d->name, d->usage);
    platform::writeWhole(2, text);
  }

 private:
  const FlagDef* find(std::string_view name) const {
    for (const auto& d : defs_)
      if (d.name == name) return &d;
    return nullptr;
  }

  // Being noreturn matters to parse, which dereferences `def` and reads `args[i]` after calls to
  // this without a further check.
  [[noreturn]] void fail(const char* program, const std::string& message) const {
    platform::writeWhole(2, message + "\n");
    usage(program);
    ::_exit(2);
  }

  std::vector<FlagDef> defs_;
};

}  // namespace

void argParse(int argc, char** argv) {
  FlagSet flags;
  flags.stringVar(&options.rootCertFile, "rootCA", "", "root CA certificate file path");
  flags.stringVar(&options.clientCertFile, "clientCert", "", "client certificate file path");
  flags.stringVar(&options.clientKeyFile, "clientKey", "", "client private key file path");
  // The usage lines are the program's own texts, byte for byte, slips and all: the
  // -kv line names the vek server although -kv is the KV endpoint, and both say
  // "i.e." where "e.g." is meant. Scripts and operators match them; kept on purpose.
  flags.stringVar(&options.vekServerUrl, "vekServer", "",
                  "URL to vek server secure port (i.e. \"127.0.0.1:19001\")");
  flags.stringVar(&options.kvUrl, "kv", "",
                  "URL to vek server secure port (i.e. \"127.0.0.1:11994\")");

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  flags.parse(argc > 0 ? argv[0] : "", args);

  RootCA = options.rootCertFile;
  ClientKey = options.clientKeyFile;
  ClientCert = options.clientCertFile;
  VekServerConnStr = options.vekServerUrl;
  SslConnStr = options.kvUrl;

  // Tests for empty text, not for absence, so "-kv=" is refused just like a missing -kv.
  if (RootCA.empty() || ClientCert.empty() || ClientKey.empty() || VekServerConnStr.empty() ||
      SslConnStr.empty()) {
    // "are" is the program's own text (kept on purpose, like the usage lines).
    platform::out("Required input are missing. Try \"-h\" to see flags\n");
    ::_exit(1);
  }
}
