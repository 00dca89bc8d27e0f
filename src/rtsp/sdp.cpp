/*
 * Turns the SDP text of a camera into media with decoded codec parameters, and joins control
 * values to a base URL. ParseSDP first walks the lines, collecting raw encodings and fmtp pairs
 * per payload type, and only then runs Decode over each format. That split lets rtpmap and fmtp
 * lines come in either order. An error from Decode fails the whole description, while lines and
 * attributes that are not recognised are skipped. ResolveControl works on strings alone and shares
 * no state with the parser.
 */
#include "rtsp/sdp.h"

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/strings.h"
#include "domain/media.h"

namespace ovix::rtsp {
namespace {

// Reads the leading digits and drops what follows, so "96 x" gives 96, while "-1" or "x" has no
// leading digit and gives the fallback. More than nine digits also give the fallback, which keeps
// v within an int.
int ToInt(std::string_view s, int fallback = 0) {
  s = std::string_view(s).substr(0, s.find_first_not_of("0123456789"));
  if (s.empty() || s.size() > 9) return fallback;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The pointer goes into m.formats and holds only while that vector is unchanged. If a payload type
// is listed twice, the first entry gets the attributes.
Format* FindPT(Media& m, int pt) {
  for (auto& f : m.formats) {
    if (f.payload_type == pt) return &f;
  }
  return nullptr;
}

// Decodes one sprop value that must be a single base64 item.
Error SingleSet(const std::map<std::string, std::string>& fmtp, const char* key, std::string& out) {
  auto it = fmtp.find(key);
  // An absent or empty value is no error and leaves out as it was.
  if (it == fmtp.end() || it->second.empty()) return {};
  if (it->second.find(',') != std::string::npos) return Error::New(std::string("invalid ") + key);
  auto bytes = encoding::Base64Decode(it->second);
  if (!bytes || bytes->empty()) return Error::New(std::string("invalid ") + key);
  out = *bytes;
  return {};
}

Error Decode(Format& f) {
  std::string enc = strings::ToLower(f.encoding);
  if (enc == "h264") {
    f.kind = FormatKind::kH264;
    f.packetization_mode =
        ToInt(f.fmtp.count("packetization-mode") ? f.fmtp["packetization-mode"] : "0");
    // H.264 puts its sets in one comma-joined list, so each item is told apart by its NAL type,
    // not by its position. The first SPS and the first PPS win; later ones are ignored.
    if (auto it = f.fmtp.find("sprop-parameter-sets"); it != f.fmtp.end()) {
      std::string_view rest = it->second;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        auto item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        auto nal = encoding::Base64Decode(item);
        if (!nal || nal->empty()) continue;  // a bad set is recovered in-band
        int type = domain::NALType(domain::CodecH264, *nal);
        if (type == domain::kH264SPS && f.sps.empty()) f.sps = *nal;
        if (type == domain::kH264PPS && f.pps.empty()) f.pps = *nal;
      }
    }
  } else if (enc == "h265" || enc == "hevc") {
    f.kind = FormatKind::kH265;
    // The first bad set ends the decoding, so the error names the earliest one in the order VPS,
    // SPS, PPS.
    if (Error e = SingleSet(f.fmtp, "sprop-vps", f.vps)) return e;
    if (Error e = SingleSet(f.fmtp, "sprop-sps", f.sps)) return e;
    if (Error e = SingleSet(f.fmtp, "sprop-pps", f.pps)) return e;
  } else if (enc == "pcmu" || enc == "pcma") {
    f.kind = FormatKind::kG711;
    f.mulaw = enc == "pcmu";
  } else if (enc == "mpeg4-generic") {
    std::string mode = strings::ToLower(f.fmtp.count("mode") ? f.fmtp["mode"] : "");
    // With neither an AAC mode nor a config, the format keeps kOther and the description still
    // parses.
    if (mode.find("aac") == std::string::npos && !f.fmtp.count("config")) return {};
    f.kind = FormatKind::kMPEG4Audio;
    auto cfg = encoding::HexDecode(f.fmtp.count("config") ? f.fmtp["config"] : "");
    // An AAC mode without a config also ends here, since the empty default yields no bytes.
    if (!cfg || cfg->empty()) return Error::New("invalid AAC config");
    f.audio_config = *cfg;
    f.size_length = ToInt(f.fmtp.count("sizelength") ? f.fmtp["sizelength"] : "");
    f.index_length = ToInt(f.fmtp.count("indexlength") ? f.fmtp["indexlength"] : "");
    f.index_delta_length =
        ToInt(f.fmtp.count("indexdeltalength") ? f.fmtp["indexdeltalength"] : "");
    // A missing sizelength reads as 0 and is refused; the two index lengths may be missing and
    // then stay 0.
    if (f.size_length <= 0 || f.size_length > 32) return Error::New("invalid AAC sizelength");
  }
  return {};
}

}  // namespace

// Returns the first match in the order of the m= line, or null. The pointer belongs to this Media
// and must not outlive it.
const Format* Media::Find(FormatKind kind) const {
  for (const auto& f : formats) {
    if (f.kind == kind) return &f;
  }
  return nullptr;
}

Result<SessionDescription> ParseSDP(std::string_view text) {
  SessionDescription sd;
  Media* cur = nullptr;
  bool saw_version = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Anything not shaped like "x=" is skipped, blank lines included.
    if (line.size() < 2 || line[1] != '=') continue;
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (kind == 'v') {
      saw_version = true;
    } else if (kind == 'm') {
      // m=<type> <port> <proto> <fmt> ...
      std::vector<std::string> parts;
      std::string_view rest = value;
      while (!rest.empty()) {
        auto sp = rest.find(' ');
        // A space at the front means a repeated separator, so no empty part is stored and the
        // indexes below stay right.
        if (sp != 0) parts.emplace_back(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      }
      if (parts.size() < 3) return Fail("invalid media line: " + std::string(line));
      Media m;
      m.type = parts[0];
      m.proto = parts[2];
      for (size_t i = 3; i < parts.size(); ++i) {
        Format f;
        // The fallback of -1 marks a format that is not a number; it is left out, so no stored
        // format has a negative payload type.
        f.payload_type = ToInt(parts[i], -1);
        if (f.payload_type < 0) continue;
        // Static payload types that need no rtpmap.
        if (f.payload_type == 0) f.encoding = "PCMU", f.clock_rate = 8000, f.channels = 1;
        if (f.payload_type == 8) f.encoding = "PCMA", f.clock_rate = 8000, f.channels = 1;
        m.formats.push_back(std::move(f));
      }
      sd.media.push_back(std::move(m));
      // Adding a medium may move the vector's storage, so cur is taken anew after each push_back.
      // Attributes from here on belong to this medium; before the first one they belong to the
      // session.
      cur = &sd.media.back();
    } else if (kind == 'a') {
      auto colon = value.find(':');
      std::string name = strings::ToLower(std::string(value.substr(0, colon)));
      std::string_view attr =
          colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
      if (name == "control") {
        (cur ? cur->control : sd.control) = strings::Trim(attr);
      } else if (cur && (name == "rtpmap" || name == "fmtp")) {
        auto sp = attr.find_first_of(" \t");
        // An unreadable payload type becomes -1, which matches no stored format, so the attribute
        // is dropped.
        Format* f = FindPT(*cur, ToInt(attr.substr(0, sp), -1));
        if (!f || sp == std::string_view::npos) continue;
        std::string_view rest = attr.substr(sp + 1);
        if (name == "rtpmap") {
          // <encoding>/<clock rate>[/<channels>]
          std::string rtpmap = strings::Trim(rest);
          auto s1 = rtpmap.find('/');
          f->encoding = rtpmap.substr(0, s1);
          if (s1 != std::string::npos) {
            auto s2 = rtpmap.find('/', s1 + 1);
            // For "MPEG4-GENERIC/16000/1" the slashes are at 13 and 19, so five characters,
            // "16000", are the rate and "1" the channels. Without a second slash, channels becomes
            // 0 even where a static type had set 1.
            f->clock_rate = ToInt(
                rtpmap.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1));
            f->channels = s2 == std::string::npos ? 0 : ToInt(rtpmap.substr(s2 + 1));
          }
        } else {
          while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string item = strings::Trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            // Only the first '=' splits the pair, so base64 padding stays in the value:
            // "sprop-vps=QAE=" gives "QAE=". A repeated key keeps its last value.
            auto eq = item.find('=');
            if (item.empty() || eq == std::string::npos) continue;
            f->fmtp[strings::ToLower(strings::Trim(item.substr(0, eq)))] =
                strings::Trim(item.substr(eq + 1));
          }
        }
      }
    }
  }
  if (!saw_version && sd.media.empty()) return Fail("invalid SDP: no media");
  // Runs after the last line because Decode needs both the encoding and the full fmtp map.
  for (auto& m : sd.media) {
    for (auto& f : m.formats) {
      if (Error e = Decode(f)) return Fail(e);
    }
  }
  return sd;
}

std::string ResolveControl(const std::string& base, const std::string& control) {
  if (control.empty() || control == "*") return base;
  std::string lower = strings::ToLower(control);
  // The scheme is compared in lower case, but the control is returned as written.
  if (lower.starts_with("rtsp://") || lower.starts_with("rtsps://")) return control;
  if (base.empty()) return control;
  if (control.front() == '/') {
    auto scheme = base.find("://");
    auto path = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return (path == std::string::npos ? base : base.substr(0, path)) + control;
  }
  // Appended as cameras expect it, after any query of the base
  // ("rtsp://cam/live?channel=1/trackID=0").
  std::string b = base;
  if (!b.ends_with('/')) b += '/';
  return b + control;
}

}  // namespace ovix::rtsp
