// The command-line option parser every sub-command uses. It follows Go's flag package with
// ContinueOnError and text options only, so every sub-command accepts the same spellings and
// prints the same errors and summary: "-name value", "-name=value", "--name value", "--name=value".
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::base {

class FlagSet {
 public:
  // `name` is the sub-command word, shown in "Usage of <name>:".
  explicit FlagSet(std::string name);

  // Defines a text option; defining a name again replaces the earlier definition.
  void addString(std::string name, std::string defaultValue, std::string usage);

  // The option's current value: its default until a parse sets it. Empty for an undefined name.
  const std::string& get(std::string_view name) const;

  enum class Outcome { Ok, Help, Error };

  // Parses the arguments after the sub-command word. Options come first; parsing stops at the first
  // argument not starting with "-", at a lone "-" (kept as positional) or after a lone "--"
  // (dropped). On Help the summary goes to `err`; on Error one error line, then the summary.
  Outcome parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments left after the options.
  const std::vector<std::string>& positional() const { return positional_; }

  // "Usage of <name>:" and, per option in name order, its "-name string" line and usage line.
  std::string summary() const;

 private:
  struct Option {
    std::string value;
    std::string defaultValue;
    std::string usage;
  };

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> positional_;
};

}  // namespace talvex::base
