// Option parsing with Go flag's rules: the same argument shapes, the same help words, the same
// error lines and the same summary layout.
#include "base/flags.h"

#include <utility>

#include "base/quote.h"

namespace talvex::base {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::addString(std::string name, std::string defaultValue, std::string usage) {
  Option option{defaultValue, std::move(defaultValue), std::move(usage)};
  options_.insert_or_assign(std::move(name), std::move(option));
}

const std::string& FlagSet::get(std::string_view name) const {
  static const std::string kEmpty;
  auto it = options_.find(name);
  return it == options_.end() ? kEmpty : it->second.value;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  positional_.clear();
  const auto fail = [&](const std::string& line) {
    err << line << '\n' << summary();
    return Outcome::Error;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    // The "=" that separates a value cannot be the name's first character.
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    auto option = options_.find(name);
    if (option == options_.end()) {
      if (name == "h" || name == "help") {
        err << summary();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    option->second.value = std::string(value);
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::summary() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name + " string\n    \t";
    // A usage text of several lines keeps every line indented under the option.
    for (char c : option.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!option.defaultValue.empty()) out += " (default " + quote(option.defaultValue) + ")";
    out += '\n';
  }
  return out;
}

}  // namespace talvex::base
