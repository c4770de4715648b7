/*
 * Turns the argument list of quillon-web into an Options, or into one message that says what is
 * wrong. ParseOptions walks the arguments from left to right and hands a structured value to a
 * parser for it; those that take an address share SplitHostPort. The first mistake ends the walk
 * with false, and what came before it is already stored, so the Options count only after true.
 * What depends on the whole line, at least one server and the retune flag of each server, waits
 * until the walk is over.
 */
#include "web/Options.h"

#include <algorithm>

#include "client/Protocol.h"
#include "client/ReportFields.h"

namespace qw {

// The defaults and limits in this text are written by hand: they repeat the initial values in
// Options and the ranges given to ParseNumber, so a change there needs one here.
const char* const Usage =
    "usage: quillon-web --server NAME=HOST[:PORT] [--server ...] [options]\n"
    "  --server NAME=HOST[:PORT][,LABEL=VALUE...]\n"
    "                             a Quillon server to hold a connection to (port 23 by default);\n"
    "                             NAME is 1 to 32 letters, digits, '-', '_' or '.'; each LABEL=VALUE\n"
    "                             is carried by every series of this server in /metrics\n"
    "  --interval MS              how often each server is asked for a report (default 1000, at least 100)\n"
    "  --listen ADDR:PORT         where the page, the API and /metrics are served (default 127.0.0.1:8080)\n"
    "  --control                  allow tune, sweep and IQ capture (read-only without it)\n"
    "  --retune                   tune a server that restarted (and so lost it) to the channel that this\n"
    "                             gateway tuned last, by itself\n"
    "  --token-file FILE          a file whose first line is the token that control requests must carry\n"
    "                             in the X-Quillon-Token header (needed for --control off loopback)\n"
    "  --state-dir DIR            a folder where the gateway keeps each tuner's last tune (last-tunes.json),\n"
    "                             so that a server that restarts while the gateway is away is still seen\n"
    "                             to have lost it\n"
    "  --max-sweep-points N       the most points one sweep may ask for (default 20000)\n"
    "  --max-viewers N            the most event-stream viewers at once (default 10000)\n"
    "  --allow-host NAME[:PORT]   a further name of this machine that browsers may use to reach the\n"
    "                             gateway, on PORT (a proxy's) or the listen port; an IPv6 address in\n"
    "                             brackets: [2001:db8::7]:8443 (the loopback names and the listen address\n"
    "                             are always allowed)\n"
    "  --help, --version          this text; the version\n";

namespace {

constexpr int MinIntervalMs = 100;
constexpr int MaxIntervalMs = 3600 * 1000;
// Also the initial value of Options::maxViewers, so --max-viewers can only lower it.
constexpr long MaxViewersLimit = 10000;

bool ParsePort(const std::string& text, long& port) {
    return qc::ParseWholeNumber(text, port) && port >= 1 && port <= 65535;
}

// HOST[:PORT], where an IPv6 host is written in brackets: [::1]:8080.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
    // port is written only when the text has one, so a caller's default stays: ServerAddress
    // starts with "23", while ParseListen starts with an empty string and refuses it when it is
    // still empty. host may be written even when the answer is false.
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        // For [::1]:8080 close is 4: the host is the 3 characters from 1, ::1, and rest is :8080.
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails below: ::1
        // gives an empty host, and fe80::1 leaves :1 as the port text, which is no number.
        std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    if (host.empty()) return false;
    if (rest.empty()) return true;
    long number = 0;
    if (rest[0] != ':' || !ParsePort(rest.substr(1), number)) return false;
    port = rest.substr(1);
    return true;
}

constexpr std::size_t MaxLabelValueBytes = 64;

// The labels that the metrics themselves use.
bool IsReservedLabel(const std::string& name) {
    // A label name given twice makes a sample invalid for Prometheus, so the names that the
    // samples carry are refused; names that begin with two underscores are reserved by Prometheus
    // itself.
    if (name == "tuner" || name == "state" || name.compare(0, 2, "__") == 0) return true;
    const qc::ReportField* field = qc::FindReportField(name);
    return field != nullptr && field->kind == qc::FieldKind::Text;
}

bool IsGoodLabelName(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// LABEL=VALUE,LABEL=VALUE...
bool ParseLabels(const std::string& text, ServerAddress& server, std::string& error) {
    std::size_t start = 0;
    // With <= a trailing comma or an empty text gives one more label, an empty one, which the name
    // check refuses. For a=1,b=2 start goes 0, 4, 8, and 8 is past the size of 7.
    while (start <= text.size()) {
        std::size_t end = std::min(text.find(',', start), text.size());
        std::string label = text.substr(start, end - start);
        std::size_t equals = label.find('=');
        // Only the first '=' divides, so a=b=c is the label a with the value b=c. Without any '='
        // the name is the whole label, and the empty value gets it refused.
        std::string name = label.substr(0, equals), value = equals == std::string::npos ? "" : label.substr(equals + 1);
        if (!IsGoodLabelName(name) || value.empty() || value.size() > MaxLabelValueBytes) {
            error = "--server " + server.name + ": \"" + label +
                    "\" is not LABEL=VALUE with a LABEL of letters, digits and '_' (not first a digit) and a VALUE of 1 to " +
                    std::to_string(MaxLabelValueBytes) + " bytes";
            return false;
        }
        if (IsReservedLabel(name)) {
            error = "--server " + server.name + ": the label \"" + name + "\" is the metrics' own";
            return false;
        }
        for (const auto& other : server.labels)
            if (other.first == name) {
                error = "--server " + server.name + ": the label \"" + name + "\" is given twice";
                return false;
            }
        server.labels.emplace_back(name, value);
        start = end + 1;
    }
    return true;
}

// Builds the server aside and adds it to options only after the last check, so a refused one never
// gets into the list. The name is checked first because the later messages quote it.
bool ParseServer(const std::string& text, Options& options, std::string& error) {
    std::size_t equals = text.find('=');
    ServerAddress server;
    server.name = text.substr(0, equals);
    if (equals == std::string::npos || !IsGoodTunerName(server.name)) {
        error = "--server needs NAME=HOST[:PORT] with a NAME of 1 to 32 letters, digits, '-', '_' or '.', not \"" +
                text + "\"";
        return false;
    }
    // For a=h:23,site=x equals is 1 and comma is 6, so the address is the 4 characters from 2,
    // h:23, and the labels are site=x.
    std::size_t comma = text.find(',', equals);
    std::string where = text.substr(equals + 1, comma == std::string::npos ? std::string::npos : comma - equals - 1);
    if (!SplitHostPort(where, server.host, server.port)) {
        error = "--server " + server.name + ": \"" + where + "\" is not HOST or HOST:PORT with a port from 1 to 65535";
        return false;
    }
    if (comma != std::string::npos && !ParseLabels(text.substr(comma + 1), server, error)) return false;
    // Names tell the tuners apart, so two servers may share an address but not a name.
    for (const ServerAddress& other : options.servers)
        if (other.name == server.name) {
            error = "--server: the name \"" + server.name + "\" is given twice";
            return false;
        }
    options.servers.push_back(server);
    return true;
}

bool ParseNumber(const std::string& name, const std::string& text, long low, long high, long& value,
                 std::string& error) {
    if (qc::ParseWholeNumber(text, value) && value >= low && value <= high) return true;
    error = name + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
            ", not \"" + text + "\"";
    return false;
}

// Unlike a server's, this port has no default. The host goes straight into options without the
// brackets of an IPv6 address; AllowedHosts puts them back for the Host header.
bool ParseListen(const std::string& text, Options& options, std::string& error) {
    std::string port;
    long number = 0;
    if (!SplitHostPort(text, options.listenHost, port) || port.empty() || !ParsePort(port, number)) {
        error = "--listen needs ADDR:PORT with a port from 1 to 65535, not \"" + text + "\"";
        return false;
    }
    options.listenPort = static_cast<int>(number);
    return true;
}

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsAddressV6(const std::string& text) {
    return text.find(':') != std::string::npos && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
           });
}

// NAME, NAME:PORT, [V6] or [V6]:PORT, as a browser writes it in the Host
// header; an IPv6 address without brackets is taken without a port.
bool ParseAllowHost(const std::string& text, Options& options, std::string& error) {
    AllowedHost allowed;
    std::string name, port;
    // A DNS name has at most 253 characters in its text form.
    bool good = text.size() <= 253;
    // Two colons tell a bare IPv6 address from a name with a port: abc:80 also has only characters
    // of an address, but its single colon sends it to SplitHostPort.
    if (good && IsAddressV6(text) && std::count(text.begin(), text.end(), ':') >= 2) {
        name = text;
    } else if (good && SplitHostPort(text, name, port)) {
        good = text[0] == '[' ? IsAddressV6(name)
                              : std::all_of(name.begin(), name.end(), IsNameCharacter);
    } else {
        good = false;
    }
    if (!good) {
        error = "--allow-host needs NAME, NAME:PORT, [IPV6] or [IPV6]:PORT (a NAME of letters, digits, '-' and '.', "
                "a PORT from 1 to 65535), not \"" + text + "\"";
        return false;
    }
    // SplitHostPort took the brackets off; a browser sends them and IsAllowedHost compares whole
    // texts, so they go back on.
    allowed.name = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    long number = 0;
    if (!port.empty() && ParsePort(port, number)) allowed.port = static_cast<int>(number);
    options.allowHosts.push_back(allowed);
    return true;
}

}  // namespace

bool IsGoodTunerName(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name) {
        bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        if (!good) return false;
    }
    return true;
}

bool ParseOptions(const std::vector<std::string>& arguments, Options& options, std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        // Help wins at once: what follows is not looked at and no server is needed. A mistake
        // before it has already ended the walk.
        if (name == "--help" || name == "-h") {
            options.help = true;
            return true;
        }
        if (name == "--control" || name == "--retune") {
            (name == "--control" ? options.control : options.retune) = true;
            continue;
        }
        // An option added to this list needs a branch below too: a name without one falls into the
        // last else and is taken for --max-viewers.
        bool takesValue = name == "--server" || name == "--interval" || name == "--listen" ||
                          name == "--token-file" || name == "--max-sweep-points" || name == "--max-viewers" ||
                          name == "--allow-host" || name == "--state-dir";
        if (!takesValue) {
            error = "unknown option \"" + name + "\"";
            return false;
        }
        if (i + 1 == arguments.size()) {
            error = name + " needs a value";
            return false;
        }
        // The next argument is the value whatever it looks like, even --control. A repeated option
        // overwrites its earlier value, but --server and --allow-host add to a list.
        const std::string& value = arguments[++i];
        long number = 0;
        bool good = true;
        if (name == "--server") good = ParseServer(value, options, error);
        else if (name == "--listen") good = ParseListen(value, options, error);
        else if (name == "--token-file") options.tokenFile = value;
        else if (name == "--state-dir") options.stateDir = value;
        else if (name == "--allow-host") good = ParseAllowHost(value, options, error);
        else if (name == "--interval") {
            good = ParseNumber(name, value, MinIntervalMs, MaxIntervalMs, number, error);
            options.intervalMs = static_cast<int>(number);
        } else if (name == "--max-sweep-points") {
            good = ParseNumber(name, value, 1, 1000000, number, error);
            options.maxSweepPoints = number;
        } else {
            good = ParseNumber(name, value, 1, MaxViewersLimit, number, error);
            options.maxViewers = static_cast<int>(number);
        }
        if (!good) return false;
    }
    if (options.servers.empty()) {
        error = "give at least one --server NAME=HOST[:PORT]";
        return false;
    }
    // Done after the walk, so that --retune counts for the servers named before it as well.
    for (ServerAddress& server : options.servers) server.retune = options.retune;
    return true;
}

}  // namespace qw
