// Parsing of the bridge's configuration and credentials files.
#include "bridge_config.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace zobridge {
namespace {

// Turns the text of the configuration and of the credentials file into plain structs, and offers
// the subject checks that go with them. Both parsers hand their text to one line reader, which
// splits and trims each line and passes key and value to a callback; the callback checks the value
// and stores it in the caller's struct at once, so a parse that fails may leave earlier lines
// applied. Rules that span several keys are checked only after the last line, because keys may
// come in any order. The first fault ends a parse, and its text travels back through the error
// string.
std::string Trim(const std::string& s)
{
    const size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// Calls line(key, value, fault) for every "key = value" line; blank lines and lines
// starting with '#' are passed over. Stops at the first fault and answers false with
// error naming the line; quote says whether a faulty line may be shown.
bool ForEachLine(const std::string& text, bool quote, std::string& error,
                 const std::function<bool(const std::string&, const std::string&, std::string&)>& line)
{
    std::istringstream lines(text);
    std::string raw;
    // The count includes blank and comment lines, so the number in an error is the one an editor
    // shows.
    for (unsigned number = 1; std::getline(lines, raw); ++number) {
        const std::string trimmed = Trim(raw);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        std::string fault;
        // Only the first '=' splits, so "stream = a=b" gives the value "a=b". A '#' further along
        // the line is part of the value too, not the start of a comment.
        const size_t eq = trimmed.find('=');
        if (eq == std::string::npos || Trim(trimmed.substr(0, eq)).empty())
            fault = quote ? "expected \"key = value\", not \"" + trimmed + "\"" : "expected \"key = value\"";
        else if (!line(Trim(trimmed.substr(0, eq)), Trim(trimmed.substr(eq + 1)), fault) && fault.empty())
            fault = "invalid line";
        if (!fault.empty()) {
            error = "line " + std::to_string(number) + ": " + fault;
            return false;
        }
    }
    return true;
}

// Reads a whole number within low and high, both included, and leaves out untouched on a fault.
// Base 0 lets strtoull take the notation from the prefix: "0x10" is 16, but "010" is octal and
// gives 8.
bool ParseU32(const std::string& key, const std::string& value, uint32_t low, uint32_t high, uint32_t& out,
              std::string& fault)
{
    char* end = nullptr;
    // strtoull reports an overflow through errno and does not clear it on success, so an older
    // error would otherwise make a good number fail.
    errno = 0;
    // A leading '-' is caught before the call because strtoull accepts it and wraps: "-1" would
    // come back as the largest unsigned value.
    const unsigned long long v = value.empty() || value[0] == '-' ? 0 : strtoull(value.c_str(), &end, 0);
    // The range is tested on the wide value, before the cast: 4294967296 would become 0 once
    // narrowed. A non-empty rest at end refuses text such as "10ms".
    if (value.empty() || value[0] == '-' || errno || !end || *end || v < low || v > high) {
        fault = "\"" + key + "\" needs a number from " + std::to_string(low) + " to " + std::to_string(high) +
                ", not \"" + value + "\"";
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Works like ParseU32 but with a fixed range. The top, 2^62, keeps the value positive when the
// durable mode casts these limits to int64_t for the stream's settings.
bool ParseU64(const std::string& key, const std::string& value, uint64_t& out, std::string& fault)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = value.empty() || value[0] == '-' ? 0 : strtoull(value.c_str(), &end, 0);
    if (value.empty() || value[0] == '-' || errno || !end || *end || v > (1ull << 62)) {
        fault = "\"" + key + "\" needs a number from 0 to 4611686018427387904, not \"" + value + "\"";
        return false;
    }
    out = v;
    return true;
}

// Takes the two words exactly as written: "Yes", "true" and "1" are faults, and out then keeps its
// value.
bool ParseBool(const std::string& key, const std::string& value, bool& out, std::string& fault)
{
    if (value == "yes" || value == "no") {
        out = value == "yes";
        return true;
    }
    fault = "\"" + key + "\" needs yes or no, not \"" + value + "\"";
    return false;
}

}  // namespace

// Walks the subject token by token. An empty token is refused wherever it stands, so ".a", "a..b"
// and "a." all fail; for "a." the last round starts at the end of the string and finds nothing
// there.
bool ValidSubject(const std::string& subject, bool wildcards)
{
    if (subject.empty())
        return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = subject.find('.', start);
        const std::string token = subject.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (token.empty())
            return false;
        const bool wildcard = token == "*" || token == ">";
        if (wildcard && !wildcards)
            return false;
        if (token == ">" && dot != std::string::npos)
            return false;  // a full wildcard ends the subject
        // A wildcard counts only as a whole token; inside a longer one, as in "ab*", it is refused
        // here. Where char is signed, bytes above 0x7f are negative and fall under the first test
        // as well.
        if (!wildcard) {
            for (char c : token) {
                if (c <= ' ' || c == '*' || c == '>' || c == 0x7f)
                    return false;
            }
        }
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

// Compares both sides one token at a time in place, without building strings. The subject is read
// by its length alone and needs no terminating zero; the pattern is expected to have passed
// ValidSubject with wildcards allowed.
bool SubjectMatches(const std::string& pattern, const char* subject, size_t length)
{
    size_t p = 0, s = 0;
    for (;;) {
        // find answers npos for the last token; the minimum turns that into the end of the
        // pattern.
        const size_t pEnd = std::min(pattern.find('.', p), pattern.size());
        if (pattern.compare(p, pEnd - p, ">") == 0)
            return s < length;  // one token at least
        if (s >= length)
            return false;
        const char* dot = static_cast<const char*>(memchr(subject + s, '.', length - s));
        const size_t sEnd = dot ? static_cast<size_t>(dot - subject) : length;
        if (pattern.compare(p, pEnd - p, "*") != 0 &&
            (pEnd - p != sEnd - s || pattern.compare(p, pEnd - p, subject + s, sEnd - s) != 0))
            return false;
        // Both sides must run out together: "a.*" against "a.b.c" ends the pattern first and
        // fails, and "a.>" against "a" ends the subject first and fails.
        const bool patternEnds = pEnd == pattern.size(), subjectEnds = sEnd == length;
        if (patternEnds || subjectEnds)
            return patternEnds && subjectEnds;
        p = pEnd + 1;
        s = sEnd + 1;
    }
}

// Fills cfg over the values it already holds. A single-valued key given twice keeps the last
// value, while imports add up, also to those cfg held before.
bool ParseConfig(const std::string& text, BridgeConfig& cfg, std::string& error)
{
    bool urlsGiven = false;
    const bool ok = ForEachLine(text, true, error, [&](const std::string& key, const std::string& value,
                                                        std::string& fault) {
        if (key == "node") {
            // The name also becomes the durable consumer's name and a part of subjects, so dots,
            // blanks and wildcards are kept out.
            if (value.empty() || value.size() > 64 ||
                value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
                    std::string::npos) {
                fault = "\"node\" needs 1 to 64 letters, digits, '_' or '-', not \"" + value + "\"";
                return false;
            }
            cfg.node = value;
        } else if (key == "prefix") {
            if (!ValidSubject(value, false)) {
                fault = "\"prefix\" needs dot-separated tokens without blanks or wildcards, not \"" + value + "\"";
                return false;
            }
            cfg.prefix = value;
        } else if (key == "id") {
            if (!ParseU32(key, value, 1, UINT32_MAX, cfg.id, fault))
                return false;
            // Compared as a number, so the decimal spelling 2147483648 is caught as well.
            if (cfg.id == CORE_ID) {
                fault = "\"id\" may not be the core's own id 0x80000000";
                return false;
            }
        } else if (key == "url") {
            // Must come before the check below, whose error quotes the value: a password in the
            // url would be shown there.
            if (value.find('@') != std::string::npos) {
                fault = "a url may not carry credentials; name a \"credentials\" file instead";
                return false;
            }
            // rfind with position 0 tests for a prefix. Blanks and commas are refused so that a
            // list on one line is not taken for one server; several servers need several "url"
            // lines.
            if ((value.rfind("nats://", 0) != 0 && value.rfind("tls://", 0) != 0) ||
                value.find_first_of(" \t,") != std::string::npos) {
                fault = "\"url\" needs one nats://host:port or tls://host:port, not \"" + value + "\"";
                return false;
            }
            // The first url in the text replaces the list cfg came with, and later ones are
            // appended, in the order they are to be tried.
            if (!urlsGiven)
                cfg.urls.clear();
            urlsGiven = true;
            // The key is the 11 letters of "export_mask" plus one digit, which is the index into
            // exportMasks; the upper digit must stay below EVENT_ROUTE_COUNT. "export_mask9" and
            // "export_mask10" fall through to the unknown keys.
            cfg.urls.push_back(value);
        } else if (key.rfind("export_mask", 0) == 0 && key.size() == 12 && key[11] >= '0' && key[11] <= '8') {
            if (!ParseU32(key, value, 0, UINT32_MAX, cfg.exportMasks[key[11] - '0'], fault))
                return false;
        } else if (key == "export_broadcasts") {
            if (!ParseBool(key, value, cfg.exportBroadcasts, fault))
                return false;
        } else if (key == "export_controls") {
            if (!ParseBool(key, value, cfg.exportControls, fault))
                return false;
        } else if (key == "import") {
            if (!ValidSubject(value, true)) {
                fault = "\"import\" needs a subject of dot-separated tokens ('*' for one token, '>' last for "
                        "the rest), not \"" + value + "\"";
                return false;
            }
            cfg.imports.push_back(value);
        } else if (key == "credentials") {
            if (value.empty()) {
                fault = "\"credentials\" needs a file name";
                return false;
            }
            cfg.credentialsFile = value;
        } else if (key == "export_flush") {
            if (!ParseBool(key, value, cfg.exportFlush, fault))
                return false;
        } else if (key == "tls") {
            if (!ParseBool(key, value, cfg.tls, fault))
                return false;
        } else if (key == "ca_file") {
            if (value.empty()) {
                fault = "\"ca_file\" needs a file name";
                return false;
            }
            cfg.caFile = value;
        } else if (key == "queue_bytes") {
            if (!ParseU32(key, value, 4096, 1u << 30, cfg.queueBytes, fault))
                return false;
        } else if (key == "reconnect_wait_ms") {
            if (!ParseU32(key, value, 1, 60000, cfg.reconnectWaitMs, fault))
                return false;
        } else if (key == "reconnect_max_ms") {
            if (!ParseU32(key, value, 1, 600000, cfg.reconnectMaxMs, fault))
                return false;
        } else if (key == "import_pending") {
            if (!ParseU32(key, value, 1, 1u << 24, cfg.importPendingMsgs, fault))
                return false;
        } else if (key == "counters_interval_s") {
            if (!ParseU32(key, value, 1, 86400, cfg.countersIntervalS, fault))
                return false;
        } else if (key == "durable") {
            if (!ParseBool(key, value, cfg.durable, fault))
                return false;
        } else if (key == "stream") {
            if (value.empty() || value.size() > 64 ||
                value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
                    std::string::npos) {
                fault = "\"stream\" needs 1 to 64 letters, digits, '_' or '-', not \"" + value + "\"";
                return false;
            }
            cfg.stream = value;
        } else if (key == "stream_storage") {
            if (value != "file" && value != "memory") {
                fault = "\"stream_storage\" needs file or memory, not \"" + value + "\"";
                return false;
            }
            cfg.streamMemory = value == "memory";
        } else if (key == "stream_replicas") {
            if (!ParseU32(key, value, 1, 5, cfg.streamReplicas, fault))
                return false;
        } else if (key == "stream_max_bytes") {
            // 0 stands for no limit and is turned into the -1 that JetStream expects when the
            // stream is checked.
            if (!ParseU64(key, value, cfg.streamMaxBytes, fault))
                return false;
        } else if (key == "stream_max_msgs") {
            if (!ParseU64(key, value, cfg.streamMaxMsgs, fault))
                return false;
        } else if (key == "stream_max_age_s") {
            // The upper bound also keeps the later conversion to nanoseconds, about 3.2e17, within
            // int64_t.
            if (!ParseU32(key, value, 0, 315360000, cfg.streamMaxAgeS, fault))
                return false;
        } else if (key == "duplicate_window_s") {
            if (!ParseU32(key, value, 1, 86400, cfg.duplicateWindowS, fault))
                return false;
        } else if (key == "publish_ack_ms") {
            if (!ParseU32(key, value, 10, 600000, cfg.publishAckMs, fault))
                return false;
        } else if (key == "import_ack_wait_ms") {
            if (!ParseU32(key, value, 100, 3600000, cfg.importAckWaitMs, fault))
                return false;
        } else if (key == "nak_delay_ms") {
            if (!ParseU32(key, value, 1, 600000, cfg.nakDelayMs, fault))
                return false;
        } else if (key == "gap_wait_ms") {
            // With 0 an import behind a gap is not held back at all: the gap is passed over at
            // once.
            if (!ParseU32(key, value, 0, 600000, cfg.gapWaitMs, fault))
                return false;
        } else if (key == "close_wait_ms") {
            if (!ParseU32(key, value, 0, 600000, cfg.closeWaitMs, fault))
                return false;
        } else if (key == "user" || key == "password" || key == "token") {
            fault = "\"" + key + "\" belongs in the file named by \"credentials\"";  // the value is never shown
            return false;
        } else {
            fault = "unknown key \"" + key + "\"";
            return false;
        }
        return true;
    });
    if (!ok)
        return false;
    if (cfg.node.empty()) {
        error = "no \"node\" given";
        return false;
    }
    // The local default applies only if neither the text nor cfg brought a server, so it never
    // joins a configured list.
    if (cfg.urls.empty())
        cfg.urls.push_back("nats://127.0.0.1:4222");
    // Defaults take part in this: "reconnect_wait_ms = 6000" alone fails against the default
    // maximum of 5000.
    if (cfg.reconnectMaxMs < cfg.reconnectWaitMs) {
        error = "\"reconnect_max_ms\" is below \"reconnect_wait_ms\"";
        return false;
    }
    if (cfg.durable && cfg.stream.empty()) {
        error = "\"durable = yes\" needs a \"stream\"";
        return false;
    }
    // A NATS server refuses a stream whose duplicate window outlasts its messages. An age of 0
    // means no limit and skips the test; an age of 60 alone fails against the default window of
    // 120.
    if (cfg.durable && cfg.streamMaxAgeS && cfg.duplicateWindowS > cfg.streamMaxAgeS) {
        error = "\"duplicate_window_s\" is above \"stream_max_age_s\"";
        return false;
    }
    if (cfg.durable) {
        for (const std::string& import : cfg.imports) {
            // The dot belongs to the comparison, so the prefix "zodvr" does not let "zodvrx.a.b"
            // through. The text is compared literally: an import that starts with a wildcard, such
            // as ">", is refused here even though it could match subjects of the stream.
            if (import.compare(0, cfg.prefix.size() + 1, cfg.prefix + ".") != 0) {
                error = "\"import = " + import + "\" lies outside the stream's subjects " + cfg.prefix + ".*.*";
                return false;
            }
        }
    }
    // One non-zero mask or either switch makes the bridge an exporter. With neither exports nor
    // imports, as in a text that gives only "node", the load fails instead of running idle.
    bool exports = cfg.exportBroadcasts || cfg.exportControls;
    for (uint32_t mask : cfg.exportMasks)
        exports = exports || mask != 0;
    if (!exports && cfg.imports.empty()) {
        error = "nothing to carry: no \"export_mask<N>\", \"export_broadcasts\", \"export_controls\" or "
                "\"import\" given";
        return false;
    }
    return true;
}

bool ParseCredentials(const std::string& text, Credentials& creds, std::string& error)
{
    // Quoting is off, so a line without '=', perhaps a bare password, is reported by its number
    // only.
    const bool ok = ForEachLine(text, false, error, [&](const std::string& key, const std::string& value,
                                                         std::string& fault) {
        std::string* field = key == "user" ? &creds.user : key == "password" ? &creds.password
                           : key == "token" ? &creds.token : nullptr;
        if (!field) {
            fault = "unknown key";  // the key may be a misplaced secret, so it is not shown
            return false;
        }
        if (value.empty()) {
            // The key can be named here because it has already matched one of the three known
            // words.
            fault = "\"" + key + "\" is empty";
            return false;
        }
        *field = value;
        return true;
    });
    if (!ok)
        return false;
    // Looks at what creds holds after the parse, so it should be passed in empty. A token next to
    // a user or a password is refused rather than one of them being picked silently.
    if (!creds.token.empty() && (!creds.user.empty() || !creds.password.empty())) {
        error = "give either \"token\" or \"user\" and \"password\", not both";
        return false;
    }
    // A user without a password, or the reverse, counts as missing; an empty text ends here too.
    if (creds.token.empty() && (creds.user.empty() || creds.password.empty())) {
        error = "needs \"user\" and \"password\", or \"token\"";
        return false;
    }
    return true;
}

}  // namespace zobridge
