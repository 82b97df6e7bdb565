/*
 * Turns a webhook body into a Payload in one forward pass. decodePayload checks the syntax first;
 * then PayloadDecoder walks the members through Reader, whose callbacks get the position of a
 * value and must hand back the position past it, or the walk loses its place. Alerts and label
 * entries are kept up to fixed limits, and alerts beyond theirs are still counted. A single field
 * of the wrong type is tolerated, while a missing, empty or malformed "alerts" array makes the
 * whole body an error.
 */
#include "alerts/payload.hpp"

#include <charconv>
#include <cstdint>

#include "core/json_text.hpp"

namespace alerts {
namespace {

namespace json = core::json;

core::Error notAPayload(std::string_view why) {
  return core::Error{"not an Alertmanager or Grafana webhook payload: " + std::string(why)};
}

// Reads a body that passed json::checkSyntax, each byte once: every position handed around is
// the start of a value, every function returns the position past what it read, and nothing
// recurses, whatever the nesting.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // No bounds check: it relies on the checked syntax, by which each object, array and string is
  // closed before the body ends.
  char kind(std::size_t pos) const { return in_[pos]; }

  std::size_t skip(std::size_t pos) const { return json::skipValue(in_, pos); }

  // Calls member(key, valuePos) for each member of the object at pos; member returns the
  // position past the value.
  template <class Member>
  std::size_t forEachMember(std::size_t pos, Member&& member) {
    // For {"a":1} at 0 the key starts at 1, the colon is at 4, member gets 5 and returns 6, where
    // the brace ends the loop; the result is 7.
    pos = json::skipWhiteSpace(in_, pos + 1);
    std::string key;
    while (in_[pos] != '}') {
      pos = json::decodeString(in_, pos, key);
      pos = json::skipWhiteSpace(in_, pos);  // at ':'
      pos = json::skipWhiteSpace(in_, member(key, json::skipWhiteSpace(in_, pos + 1)));
      if (in_[pos] == ',') pos = json::skipWhiteSpace(in_, pos + 1);
    }
    return pos + 1;
  }

  // Calls element(valuePos) for each element of the array at pos; element returns the position
  // past the value.
  template <class Element>
  std::size_t forEachElement(std::size_t pos, Element&& element) {
    pos = json::skipWhiteSpace(in_, pos + 1);
    while (in_[pos] != ']') {
      pos = json::skipWhiteSpace(in_, element(pos));
      if (in_[pos] == ',') pos = json::skipWhiteSpace(in_, pos + 1);
    }
    return pos + 1;
  }

  // A string's text, or a number's or boolean's as written; `kept` is false (and out empty) for
  // null and containers.
  std::size_t scalarText(std::size_t pos, std::string& out, bool& kept) {
    char c = in_[pos];
    // The first character tells the kind in checked JSON: only null starts with n.
    kept = c != '{' && c != '[' && c != 'n';
    if (c == '"') return json::decodeString(in_, pos, out);
    std::size_t end = skip(pos);
    if (kept) {
      out.assign(in_.substr(pos, end - pos));
    } else {
      out.clear();
    }
    return end;
  }

  std::size_t text(std::size_t pos, std::string& out) {
    bool kept;
    return scalarText(pos, out, kept);
  }

  std::string_view raw(std::size_t pos, std::size_t end) const {
    return in_.substr(pos, end - pos);
  }

 private:
  std::string_view in_;
};

class PayloadDecoder {
 public:
  explicit PayloadDecoder(std::string_view body) : reader_(body) {}

  // Works once per decoder, since it moves payload_ out and uses up entriesLeft_.
  core::Expected<Payload> run(std::size_t pos) {
    if (reader_.kind(pos) != '{') return notAPayload("the body is not a JSON object");
    bool sawAlerts = false;
    std::string failure;
    reader_.forEachMember(pos, [&](const std::string& key, std::size_t value) {
      if (key != "alerts") return topLevelField(key, value);
      // Set anew for a repeated "alerts", so an array followed by null counts as none seen.
      sawAlerts = reader_.kind(value) == '[';
      return sawAlerts ? readAlerts(value, failure) : reader_.skip(value);
    });
    // Asked before the emptiness test, because "alerts":[5] leaves the list empty too and the
    // precise reason would be lost.
    if (!failure.empty()) return notAPayload(failure);
    if (!sawAlerts) return notAPayload("it has no \"alerts\" array");
    if (payload_.alerts.empty()) return notAPayload("its \"alerts\" array is empty");
    return std::move(payload_);
  }

 private:
  std::size_t topLevelField(const std::string& key, std::size_t value) {
    if (key == "version") return reader_.text(value, payload_.version);
    if (key == "status") return reader_.text(value, payload_.status);
    if (key == "receiver") return reader_.text(value, payload_.receiver);
    if (key == "groupKey") return reader_.text(value, payload_.groupKey);
    if (key == "externalURL") return reader_.text(value, payload_.externalURL);
    if (key == "groupLabels") return readLabels(value, payload_.groupLabels);
    if (key == "commonLabels") return readLabels(value, payload_.commonLabels);
    if (key == "commonAnnotations") return readLabels(value, payload_.commonAnnotations);
    if (key == "title") return reader_.text(value, payload_.title);
    if (key == "state") return reader_.text(value, payload_.state);
    if (key == "message") return reader_.text(value, payload_.message);
    if (key == "orgId") {
      // The member's presence decides, whatever its value; silenceLink then builds no Alertmanager
      // link from externalURL.
      payload_.fromGrafana = true;
      return reader_.text(value, payload_.orgId);
    }
    std::size_t end = reader_.skip(value);
    // The value is parsed as written, so 7 gives 7, while "7" in quotes, -1 and 1e3 give 0.
    if (key == "truncatedAlerts") payload_.truncatedAlerts = count(reader_.raw(value, end));
    return end;
  }

  std::size_t readAlerts(std::size_t pos, std::string& failure) {
    // A repeated "alerts" member replaces the earlier one instead of adding to it.
    payload_.alerts.clear();
    payload_.uncountedAlerts = 0;
    std::size_t index = 0;
    return reader_.forEachElement(pos, [&](std::size_t element) {
      std::size_t at = index++;
      if (reader_.kind(element) != '{') {
        // The walk goes on after a bad element, since the position must still reach the array's
        // end; only the first is reported. In [{}, 5, "x"] that is alerts[1].
        if (failure.empty()) failure = "alerts[" + std::to_string(at) + "] is not an object";
        return reader_.skip(element);
      }
      // Tested after the kind, so a non-object past the limit still fails the body. Of 1,200
      // objects 1,000 are kept and 200 counted.
      if (payload_.alerts.size() == kMaxKeptAlerts) {
        ++payload_.uncountedAlerts;
        return reader_.skip(element);
      }
      return readAlert(element, payload_.alerts.emplace_back());
    });
  }

  std::size_t readAlert(std::size_t pos, Alert& alert) {
    return reader_.forEachMember(pos, [&](const std::string& key, std::size_t value) {
      if (key == "status") return reader_.text(value, alert.status);
      if (key == "labels") {
        bool complete = true;
        std::size_t end = readLabels(value, alert.labels, &complete);
        // Only a cut in the labels is recorded, because a silence link is built from them;
        // annotations and values lose entries without a sign.
        alert.labelsCut = !complete;
        return end;
      }
      if (key == "annotations") return readLabels(value, alert.annotations);
      if (key == "startsAt") return reader_.text(value, alert.startsAt);
      if (key == "endsAt") return reader_.text(value, alert.endsAt);
      if (key == "generatorURL") return reader_.text(value, alert.generatorURL);
      if (key == "fingerprint") return reader_.text(value, alert.fingerprint);
      if (key == "silenceURL") return reader_.text(value, alert.silenceURL);
      if (key == "dashboardURL") return reader_.text(value, alert.dashboardURL);
      if (key == "panelURL") return reader_.text(value, alert.panelURL);
      if (key == "imageURL") return reader_.text(value, alert.imageURL);
      if (key == "valueString") return reader_.text(value, alert.valueString);
      if (key == "values") return readLabels(value, alert.values);
      return reader_.skip(value);
    });
  }

  // Fills `labels` from the object at pos (anything else leaves it empty); `complete` is cleared
  // when the entry budget ran out before the object's end.
  std::size_t readLabels(std::size_t pos, Labels& labels, bool* complete = nullptr) {
    labels.clear();
    if (reader_.kind(pos) != '{') return reader_.skip(pos);
    std::string text;
    return reader_.forEachMember(pos, [&](const std::string& key, std::size_t value) {
      bool kept;
      std::size_t end = reader_.scalarText(value, text, kept);
      // Returns before the lookup, so a null after an earlier value of the same name leaves that
      // value in place.
      if (!kept) return end;
      // Replacing a value uses no budget, so it still works when entriesLeft_ is 0 and does not
      // mark the set as cut.
      if (auto found = labels.find(key); found != labels.end()) {
        found->second = text;  // the last of a repeated name wins
      } else if (entriesLeft_ > 0) {
        --entriesLeft_;
        labels.emplace(key, text);
      } else if (complete != nullptr) {
        *complete = false;
      }
      return end;
    });
  }

  // A non-negative integer's value, saturating; zero for anything else.
  static std::uint64_t count(std::string_view number) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc::result_out_of_range) return UINT64_MAX;
    if (error != std::errc() || end != number.data() + number.size()) return 0;
    return value;
  }

  Reader reader_;
  Payload payload_;
  // Shared by the label, annotation and value sets of the whole payload and not given back when a
  // set is cleared, so it limits the insertions over the entire body.
  std::size_t entriesLeft_ = kMaxKeptEntries;
};

}  // namespace

core::Expected<Payload> decodePayload(std::string_view body) {
  if (core::Status syntax = json::checkSyntax(body); !syntax) {
    return notAPayload("the body is not JSON: " + syntax.error().text);
  }
  return PayloadDecoder(body).run(json::skipWhiteSpace(body, 0));
}

}  // namespace alerts
