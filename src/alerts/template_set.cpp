/*
 * Checks a set of Mustache templates once, then renders one of them by name with bounded work.
 * compile first tests each text alone (name, size, UTF-8, section depth, syntax), then resolves
 * partials across the whole set and refuses cycles and long chains. render parses the chosen text
 * again for each call and gives the library two guards: a BoundedText that takes the output and a
 * BoundedContext that answers lookups. The context also reads the output's full flag, so passing
 * either bound makes later lookups find nothing.
 */
#include "alerts/template_set.hpp"

#include <algorithm>
#include <charconv>

#include "core/json_text.hpp"

namespace alerts {
namespace {

namespace mustache = kainjow::mustache;

// Bounds on one render: enough for any message a service takes, with a wide margin.
constexpr std::size_t kMaxLookups = 200'000;
constexpr std::size_t kMaxOutput = 256 * 1024;
// The library renders nested sections and partials by recursion: these bound its depth.
constexpr std::size_t kMaxSectionDepth = 32;
// Counts the templates of a chain, the outermost included. As kMaxSectionDepth holds per file, a
// render nests at most 8 * 32 = 256 sections.
constexpr std::size_t kMaxPartialDepth = 8;

std::size_t lineAt(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

core::Error fileError(std::string_view name, std::string_view text, std::size_t offset,
                      std::string_view what) {
  return core::Error{std::string(name) + ".mustache:" + std::to_string(lineAt(text, offset)) +
                     ": " + std::string(what)};
}

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The library's errors end with " at OFFSET": that offset as a line of the file.
core::Error syntaxError(const TemplateFile& file, const std::string& message) {
  std::size_t at = message.rfind(" at ");
  std::size_t offset = 0;
  if (at != std::string::npos) {
    const char* digits = message.data() + at + 4;
    auto [end, error] = std::from_chars(digits, message.data() + message.size(), offset);
    if (error == std::errc() && end == message.data() + message.size()) {
      return fileError(file.name, file.text, offset, message.substr(0, at));
    }
  }
  return fileError(file.name, file.text, 0, message);
}

// Steps from one valid sequence to the next; a length of 0 marks the byte to report. npos means
// that the whole text is valid, as empty text is.
std::size_t firstInvalidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = core::json::validUtf8Length(text.substr(pos));
    if (length == 0) return pos;
    pos += length;
  }
  return std::string_view::npos;
}

struct PartialUse {
  std::string name;
  std::size_t offset;
};

// What compile checks in a template before the library parses it.
struct TemplateTags {
  std::vector<PartialUse> partials;
  std::size_t deepestSection = 0;  // sections nested in sections
  std::size_t deepestAt = 0;
};

std::string trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// The tags of a template found the way the library's parser finds them (set-delimiter tags
// included); a partial starts with the default delimiters.
TemplateTags scanTags(std::string_view text) {
  TemplateTags tags;
  std::size_t depth = 0;
  std::string open = "{{";
  std::string close = "}}";
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.compare(pos, open.size(), open) != 0) {
      ++pos;
      continue;
    }
    bool braces = open == "{{" && close == "}}";
    std::size_t contents = pos + open.size();
    // Three braces form a tag of their own only under the default delimiters. It has to end at
    // "}}}", as ending at "}}" would leave a brace behind as text.
    bool triple = braces && contents < text.size() && text[contents] == '{';
    std::string_view end = triple ? std::string_view("}}}") : std::string_view(close);
    if (triple) ++contents;
    std::size_t stop = text.find(end, contents);
    if (stop == std::string_view::npos) break;
    std::string tag = trimmed(text.substr(contents, stop - contents));
    if (triple || tag.empty()) {
      // a variable
    } else if (tag.size() >= 5 && tag.front() == '=' && tag.back() == '=') {
      std::string inner = trimmed(std::string_view(tag).substr(1, tag.size() - 2));
      std::size_t space = inner.find(' ');
      if (space != std::string::npos) {
        open = inner.substr(0, space);
        close = trimmed(std::string_view(inner).substr(space));
      }
    } else if (tag.front() == '>') {
      tags.partials.push_back({trimmed(std::string_view(tag).substr(1)), pos});
    } else if (tag.front() == '#' || tag.front() == '^') {
      if (++depth > tags.deepestSection) {
        tags.deepestSection = depth;
        tags.deepestAt = pos;
      }
    } else if (tag.front() == '/' && depth > 0) {
      // Reached only with a section open, because the unsigned depth would wrap at an unmatched
      // closing tag.
      --depth;
    }
    pos = stop + end.size();
  }
  return tags;
}

// Partials that include one another without end ("a > b > a"), or nest deeper than
// kMaxPartialDepth: the chain that shows it. Empty when there is none.
std::vector<std::string> badPartialChain(
    const std::map<std::string, std::vector<std::string>>& uses) {
  enum class Mark { unseen, open, done };
  std::map<std::string, Mark> marks;
  std::map<std::string, std::size_t> depths;  // of those done: the longest chain they start
  for (const auto& [start, _] : uses) {
    if (marks[start] != Mark::unseen) continue;
    // Depth-first with an explicit stack of (template, next use to follow).
    std::vector<std::pair<std::string, std::size_t>> path{{start, 0}};
    marks[start] = Mark::open;
    while (!path.empty()) {
      auto& [name, next] = path.back();
      // Every target must itself be a key of uses, or at() throws; compile ensures this by
      // rejecting unknown partials first.
      const std::vector<std::string>& targets = uses.at(name);
      if (next == targets.size()) {
        // The targets are all done by now, so their depths are final. With a > b > c, c gets 1, b
        // gets 2 and a gets 3.
        std::size_t depth = 1;
        for (const std::string& target : targets) depth = std::max(depth, depths[target] + 1);
        if (depth > kMaxPartialDepth) {  // the chain down from here, by the deepest step
          std::vector<std::string> chain{name};
          // Follows the deepest target down to a template without partials. The targets' own
          // depths were at most 8, so the chain holds nine names.
          while (!uses.at(chain.back()).empty()) {
            const std::vector<std::string>& below = uses.at(chain.back());
            chain.push_back(*std::max_element(
                below.begin(), below.end(),
                [&](const std::string& a, const std::string& b) { return depths[a] < depths[b]; }));
          }
          return chain;
        }
        depths[name] = depth;
        marks[name] = Mark::done;
        path.pop_back();
        continue;
      }
      // next is advanced before the push below, which may move the path's elements and leave the
      // references name and next dangling. target refers into uses and stays valid.
      const std::string& target = targets[next++];
      // An open target lies on the path, so the cycle is the path from there on. With the path s,
      // a, b and the target a, s is left out and the result is a, b, a; a template that includes
      // itself gives a, a.
      if (marks[target] == Mark::open) {
        std::vector<std::string> cycle;
        for (const auto& step : path) {
          if (!cycle.empty() || step.first == target) cycle.push_back(step.first);
        }
        cycle.push_back(target);
        return cycle;
      }
      if (marks[target] == Mark::unseen) {
        marks[target] = Mark::open;
        path.emplace_back(target, 0);
      }
    }
  }
  return {};
}

// Output that takes no more than kMaxOutput.
struct BoundedText {
  std::string text;
  bool full = false;

  // The library writes through this operator. A piece that would pass the bound is dropped whole,
  // and full then shuts out later pieces even if they would fit, so nothing is written after a
  // gap. Exactly 262144 bytes still fit.
  BoundedText& operator<<(const std::string& piece) {
    if (full) return *this;
    if (text.size() + piece.size() > kMaxOutput) {
      full = true;
      return *this;
    }
    text += piece;
    return *this;
  }
};

// Lookups in the data as the library's own context makes them, counted; partials from the set.
class BoundedContext : public mustache::context<std::string> {
 public:
  BoundedContext(const TemplateData* data,
                 const std::map<std::string, TemplateData, std::less<>>& partials,
                 const BoundedText& out)
      : context(data), partials_(partials), out_(out) {}

  // Once a bound is passed, each name resolves to nullptr as if the data lacked it. The library is
  // not interrupted: it walks on through the template, but finds no further list to loop over.
  const TemplateData* get(const std::string& name) const override {
    if (!spend()) return nullptr;
    return context::get(name);
  }

  const TemplateData* get_partial(const std::string& name) const override {
    if (!spend()) return nullptr;
    auto found = partials_.find(name);
    return found == partials_.end() ? nullptr : &found->second;
  }

  // The 200000th lookup is still answered, the next one is not. The state lasts, as the count only
  // grows and full is never cleared.
  bool stopped() const { return lookups_ > kMaxLookups || out_.full; }

 private:
  bool spend() const {
    ++lookups_;
    return !stopped();
  }

  const std::map<std::string, TemplateData, std::less<>>& partials_;
  const BoundedText& out_;
  mutable std::size_t lookups_ = 0;
};

}  // namespace

core::Expected<TemplateSet> TemplateSet::compile(std::vector<TemplateFile> files) {
  TemplateSet set;
  std::map<std::string, std::vector<PartialUse>> partials;
  for (const TemplateFile& file : files) {
    if (file.name.empty() || !std::all_of(file.name.begin(), file.name.end(), isNameCharacter)) {
      return core::Error{file.name +
                         ".mustache: a template's name is letters, digits, '-' and '_'"};
    }
    if (file.text.size() > kMaxTemplateBytes) {
      return core::Error{file.name + ".mustache: larger than " + std::to_string(kMaxTemplateBytes) +
                         " bytes"};
    }
    if (std::size_t bad = firstInvalidUtf8(file.text); bad != std::string_view::npos) {
      return fileError(file.name, file.text, bad, "not valid UTF-8");
    }
    TemplateTags tags = scanTags(file.text);
    if (tags.deepestSection > kMaxSectionDepth) {
      return fileError(file.name, file.text, tags.deepestAt,
                       "sections nest more than " + std::to_string(kMaxSectionDepth) + " deep");
    }
    // Parsed only to learn whether the text is valid; the result is dropped, and render parses the
    // kept text again.
    mustache::mustache parsed(file.text);
    if (!parsed.is_valid()) return syntaxError(file, parsed.error_message());
    partials[file.name] = std::move(tags.partials);
  }
  // The set holds every name before any partial is looked up, so a template may use one that comes
  // later in files.
  for (const TemplateFile& file : files) {
    set.texts_.emplace(file.name, file.text);
    set.partials_.emplace(file.name, TemplateData(file.text));
  }
  std::map<std::string, std::vector<std::string>> uses;
  for (const TemplateFile& file : files) {
    std::vector<std::string>& targets = uses[file.name];
    for (const PartialUse& use : partials[file.name]) {
      if (!set.contains(use.name)) {
        return fileError(file.name, file.text, use.offset,
                         "partial \"" + use.name + "\" is no template of the folder");
      }
      targets.push_back(use.name);
    }
  }
  if (std::vector<std::string> chain = badPartialChain(uses); !chain.empty()) {
    bool cycle = chain.size() > 1 && chain.front() == chain.back();
    std::string shown;
    for (const std::string& name : chain) shown += (shown.empty() ? "" : " > ") + name;
    return core::Error{chain.front() + ".mustache: partials " +
                       (cycle ? "include one another without end: "
                              : "nest more than " + std::to_string(kMaxPartialDepth) + " deep: ") +
                       shown};
  }
  return set;
}

bool TemplateSet::contains(std::string_view name) const {
  return texts_.find(name) != texts_.end();
}

core::Expected<RenderedText> TemplateSet::render(std::string_view name, const TemplateData& data,
                                                 Flavour flavour) const {
  auto found = texts_.find(name);
  if (found == texts_.end()) return core::Error{"tpl: no template of that name"};
  // A renderer per call keeps the escape function and the error state out of the set, which
  // threads share.
  mustache::mustache renderer(found->second);
  renderer.set_custom_escape(
      [flavour](const std::string& value) { return blockText(value, flavour); });
  BoundedText out;
  BoundedContext context(&data, partials_, out);
  renderer.render(context, out);
  if (!renderer.is_valid()) {
    return core::Error{"template " + found->first + ": " + renderer.error_message()};
  }
  // stopped() reads the count and the full flag, not the text, so moving the text out first does
  // not affect it.
  return RenderedText{std::move(out.text), context.stopped()};
}

}  // namespace alerts
