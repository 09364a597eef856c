// The bridge's configuration file and the credentials file it names: line-based
// "key = value" texts, parsed into plain values with errors that name the line.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "zodvr/plugin.h"

namespace zobridge {

// The id the bridge loads under unless "id" says otherwise: "NATS" in ASCII.
const uint32_t kDefaultBridgeId = 0x4E415453;

struct BridgeConfig {
    std::string node;                 // this core's name in subjects and envelopes
    std::string prefix = "zodvr";     // first tokens of every subject
    uint32_t id = kDefaultBridgeId;   // the bridge's plugin id, the source of imported events
    std::vector<std::string> urls;    // servers, tried in order; never carry credentials
    uint32_t exportMasks[EVENT_ROUTE_COUNT] = {};  // the bridge's route masks: what it exports
    bool exportBroadcasts = false;    // broadcasts (the core's XML documents among them)
    bool exportControls = false;      // control events
    std::vector<std::string> imports; // subjects subscribed to, wildcards allowed
    std::string credentialsFile;      // user and password, or token; empty: none
    bool tls = false;
    std::string caFile;               // trusted certificates for TLS; empty: the system's
    uint32_t queueBytes = 8u << 20;   // bound of the export queue
    bool exportFlush = false;         // send each run of exports at once, at a round trip a run
    uint32_t reconnectWaitMs = 100;   // first reconnect delay, doubled up to the maximum
    uint32_t reconnectMaxMs = 5000;
    uint32_t importPendingMsgs = 65536;  // per subscription (and 64 MiB), beyond it the client drops
    uint32_t countersIntervalS = 60;     // the counters are logged at most this often, when they changed

    // Durable mode: exports go to a JetStream stream over "<prefix>.*.*", imports come
    // from a durable consumer of this node's name on it.
    bool durable = false;
    std::string stream;                  // required in durable mode
    bool streamMemory = false;           // memory storage instead of files
    uint32_t streamReplicas = 1;
    uint64_t streamMaxBytes = 1ull << 30;  // 0: no limit
    uint64_t streamMaxMsgs = 0;            // 0: no limit
    uint32_t streamMaxAgeS = 86400;        // 0: no limit
    uint32_t duplicateWindowS = 120;     // the server drops a re-sent message id within it
    uint32_t publishAckMs = 2000;        // an export not acknowledged within it is sent again
    uint32_t importAckWaitMs = 30000;    // an import not acknowledged within it comes again
    uint32_t nakDelayMs = 100;           // a refused import comes again after it
    uint32_t gapWaitMs = 5000;           // an import behind a missing one of its origin waits up to it
    uint32_t closeWaitMs = 2000;         // Close waits up to it for outstanding acknowledgements
};

// Never printed, logged or put in an error.
struct Credentials {
    std::string user, password, token;
};

// Parses a configuration text into cfg. On a fault answers false with error set to
// "line N: what is wrong" (or what is missing, without a line); keys not given keep
// the values cfg held.
bool ParseConfig(const std::string& text, BridgeConfig& cfg, std::string& error);

// Parses a credentials text: "user" with "password", or "token". Errors name the line
// and never quote the file's content.
bool ParseCredentials(const std::string& text, Credentials& creds, std::string& error);

// Whether a subject (or a subscription subject, with wildcards when allowed) has the
// form the server accepts: dot-separated non-empty tokens without blanks.
bool ValidSubject(const std::string& subject, bool wildcards);

// Whether a subject matches a subscription subject with '*' and '>' wildcards.
bool SubjectMatches(const std::string& pattern, const char* subject, size_t length);

}  // namespace zobridge
