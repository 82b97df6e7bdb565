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

// Reads a body that passed json::checkSyntax: every position handed around is the start of a
// value, and nothing recurses, whatever the nesting.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  char kind(std::size_t pos) const { return in_[pos]; }

  // Calls member(key, valuePos) for each member of the object at pos.
  template <class Member>
  void forEachMember(std::size_t pos, Member&& member) {
    pos = json::skipWhiteSpace(in_, pos + 1);
    std::string key;
    while (in_[pos] != '}') {
      pos = json::decodeString(in_, pos, key);
      pos = json::skipWhiteSpace(in_, pos);  // at ':'
      std::size_t value = json::skipWhiteSpace(in_, pos + 1);
      member(key, value);
      pos = json::skipWhiteSpace(in_, json::skipValue(in_, value));
      if (in_[pos] == ',') pos = json::skipWhiteSpace(in_, pos + 1);
    }
  }

  // Calls element(valuePos) for each element of the array at pos.
  template <class Element>
  void forEachElement(std::size_t pos, Element&& element) {
    pos = json::skipWhiteSpace(in_, pos + 1);
    while (in_[pos] != ']') {
      element(pos);
      pos = json::skipWhiteSpace(in_, json::skipValue(in_, pos));
      if (in_[pos] == ',') pos = json::skipWhiteSpace(in_, pos + 1);
    }
  }

  // A string's text, or a number's or boolean's as written; nothing for null and containers.
  bool scalarText(std::size_t pos, std::string& out) {
    char c = in_[pos];
    if (c == '"') {
      json::decodeString(in_, pos, out);
      return true;
    }
    if (c == '{' || c == '[' || c == 'n') return false;
    out.assign(in_.substr(pos, json::skipValue(in_, pos) - pos));
    return true;
  }

  std::string text(std::size_t pos) {
    std::string out;
    scalarText(pos, out);
    return out;
  }

  std::string_view raw(std::size_t pos) { return in_.substr(pos, json::skipValue(in_, pos) - pos); }

 private:
  std::string_view in_;
};

class PayloadDecoder {
 public:
  explicit PayloadDecoder(std::string_view body) : reader_(body) {}

  core::Expected<Payload> run(std::size_t pos) {
    if (reader_.kind(pos) != '{') return notAPayload("the body is not a JSON object");
    bool sawAlerts = false;
    std::string failure;
    reader_.forEachMember(pos, [&](const std::string& key, std::size_t value) {
      if (key == "alerts") {
        sawAlerts = reader_.kind(value) == '[';
        if (sawAlerts) readAlerts(value, failure);
      } else {
        topLevelField(key, value);
      }
    });
    if (!failure.empty()) return notAPayload(failure);
    if (!sawAlerts) return notAPayload("it has no \"alerts\" array");
    if (payload_.alerts.empty()) return notAPayload("its \"alerts\" array is empty");
    return std::move(payload_);
  }

 private:
  void topLevelField(const std::string& key, std::size_t value) {
    if (key == "version") {
      payload_.version = reader_.text(value);
    } else if (key == "status") {
      payload_.status = reader_.text(value);
    } else if (key == "receiver") {
      payload_.receiver = reader_.text(value);
    } else if (key == "groupKey") {
      payload_.groupKey = reader_.text(value);
    } else if (key == "externalURL") {
      payload_.externalURL = reader_.text(value);
    } else if (key == "groupLabels") {
      readLabels(value, payload_.groupLabels);
    } else if (key == "commonLabels") {
      readLabels(value, payload_.commonLabels);
    } else if (key == "commonAnnotations") {
      readLabels(value, payload_.commonAnnotations);
    } else if (key == "truncatedAlerts") {
      payload_.truncatedAlerts = count(reader_.raw(value));
    } else if (key == "orgId") {
      payload_.fromGrafana = true;
      payload_.orgId = reader_.text(value);
    } else if (key == "title") {
      payload_.title = reader_.text(value);
    } else if (key == "state") {
      payload_.state = reader_.text(value);
    } else if (key == "message") {
      payload_.message = reader_.text(value);
    }
  }

  void readAlerts(std::size_t pos, std::string& failure) {
    payload_.alerts.clear();
    payload_.uncountedAlerts = 0;
    std::size_t index = 0;
    reader_.forEachElement(pos, [&](std::size_t element) {
      if (reader_.kind(element) != '{') {
        if (failure.empty()) failure = "alerts[" + std::to_string(index) + "] is not an object";
      } else if (payload_.alerts.size() < kMaxKeptAlerts) {
        payload_.alerts.push_back(readAlert(element));
      } else {
        ++payload_.uncountedAlerts;
      }
      ++index;
    });
  }

  Alert readAlert(std::size_t pos) {
    Alert alert;
    reader_.forEachMember(pos, [&](const std::string& key, std::size_t value) {
      if (key == "status") {
        alert.status = reader_.text(value);
      } else if (key == "labels") {
        alert.labels.clear();
        if (!readLabels(value, alert.labels)) alert.labelsCut = true;
      } else if (key == "annotations") {
        readLabels(value, alert.annotations);
      } else if (key == "startsAt") {
        alert.startsAt = reader_.text(value);
      } else if (key == "endsAt") {
        alert.endsAt = reader_.text(value);
      } else if (key == "generatorURL") {
        alert.generatorURL = reader_.text(value);
      } else if (key == "fingerprint") {
        alert.fingerprint = reader_.text(value);
      } else if (key == "silenceURL") {
        alert.silenceURL = reader_.text(value);
      } else if (key == "dashboardURL") {
        alert.dashboardURL = reader_.text(value);
      } else if (key == "panelURL") {
        alert.panelURL = reader_.text(value);
      } else if (key == "imageURL") {
        alert.imageURL = reader_.text(value);
      } else if (key == "valueString") {
        alert.valueString = reader_.text(value);
      } else if (key == "values") {
        readLabels(value, alert.values);
      }
    });
    return alert;
  }

  // Fills `labels` from the object at pos (anything else leaves it empty). False when the entry
  // budget ran out before the object's end.
  bool readLabels(std::size_t pos, Labels& labels) {
    labels.clear();
    if (reader_.kind(pos) != '{') return true;
    bool complete = true;
    std::string text;
    reader_.forEachMember(pos, [&](const std::string& key, std::size_t value) {
      if (!reader_.scalarText(value, text)) return;
      auto kept = labels.find(key);
      if (kept != labels.end()) {
        kept->second = text;  // the last of a repeated name wins
      } else if (entriesLeft_ > 0) {
        --entriesLeft_;
        labels.emplace(key, text);
      } else {
        complete = false;
      }
    });
    return complete;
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
