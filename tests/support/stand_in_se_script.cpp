/*
 * Turns lines of the control language into directive values and answers, for a path, which of the
 * stored globs apply to it. `feed` takes one line at a time and holds the state of an open rule
 * block between calls, so lines must reach the same reader in order. `parse_stand_in_se_script`
 * runs a fresh reader over a whole text. Directives that carry a glob can then go to
 * `stand_in_se_rules_t::add`, which the lookups search. Malformed input ends in a
 * std::runtime_error thrown through `refuse`.
 */
#include "tests/support/stand_in_se_script.h"

#include <fnmatch.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

namespace tw_test {

namespace {

using kind_t = stand_in_se_directive_t::kind_t;

bool matches(const std::string& glob, const std::string& path) {
    return ::fnmatch(glob.c_str(), path.c_str(), 0) == 0;
}

// Being noreturn, it lets `feed` end in a call to it without returning a value.
[[noreturn]] void refuse(const std::string& line, const std::string& why) {
    throw std::runtime_error("stand-in engine script: " + why + ": " + line);
}

// The digit check comes first because strtoull itself would skip leading blanks and accept a sign,
// turning "-1" into a huge value. An empty word, as from a bare "delay", is refused here too.
std::uint64_t number(const std::string& word, const std::string& line) {
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) refuse(line, "not a number");
    // strtoull sets errno only on failure, so an older ERANGE would otherwise be taken for this
    // number's.
    errno = 0;
    const unsigned long long value = std::strtoull(word.c_str(), nullptr, 10);
    if (errno == ERANGE) refuse(line, "number out of range");
    return value;
}

// Collects text-format parse errors instead of printing them.
class parse_errors_t : public google::protobuf::io::ErrorCollector {
public:
    void AddError(int line, int column, const std::string& message) override {
        text += "line " + std::to_string(line + 1) + ":" + std::to_string(column + 1) + " " + message + "; ";
    }
    std::string text;
};

vx::ScanReport parse_template(const std::string& glob, const std::string& body) {
    vx::ScanReport report;
    google::protobuf::TextFormat::Parser parser;
    parse_errors_t errors;
    parser.RecordErrorsTo(&errors);
    parser.AllowPartialMessage(true);  // the root's object is the scanned path
    if (!parser.ParseFromString(body, &report)) refuse("rule " + glob, "template does not parse: " + errors.text);
    // Required fields are checked on a copy with a placeholder object, so a missing root object
    // passes while any other missing field is refused. The returned report still has its object
    // unset.
    vx::ScanReport filled = report;
    if (!filled.has_object()) filled.set_object("/");
    if (!filled.IsInitialized())
        refuse("rule " + glob, "template lacks " + filled.InitializationErrorString());
    return report;
}

}  // namespace

std::optional<stand_in_se_directive_t> stand_in_se_script_t::feed(const std::string& line) {
    if (rule_open_) {
        if (line == "end") {
            // Closed before the template is parsed, so after a throw the next line is read as a
            // directive.
            rule_open_ = false;
            stand_in_se_directive_t rule;
            rule.kind = kind_t::rule;
            rule.glob = rule_glob_;
            rule.report = parse_template(rule_glob_, rule_text_);
            return rule;
        }
        // Kept verbatim, blank and '#' lines included; only a line that is exactly "end" closes
        // the block.
        rule_text_ += line + "\n";
        return std::nullopt;
    }
    std::istringstream in(line);
    // Words that are absent stay empty, and the fourth exists only to detect excess. Splitting at
    // whitespace means a glob cannot contain a space.
    std::string word, first, second, extra;
    in >> word >> first >> second >> extra;
    if (word.empty() || word[0] == '#') return std::nullopt;
    if (!extra.empty()) refuse(line, "too many words");

    stand_in_se_directive_t directive;
    const auto without_argument = [&](kind_t kind) {
        if (!first.empty()) refuse(line, "no argument expected");
        directive.kind = kind;
        return directive;
    };
    const auto with_number = [&](kind_t kind) {
        if (!second.empty()) refuse(line, "one argument expected");
        directive.kind = kind;
        directive.number = number(first, line);
        return directive;
    };
    if (word == "rule") {
        if (first.empty() || !second.empty()) refuse(line, "rule takes one glob");
        rule_open_ = true;
        rule_glob_ = first;
        rule_text_.clear();
        return std::nullopt;
    }
    if (word == "delay") {
        directive.kind = kind_t::delay;
        if (second.empty()) {
            directive.number = number(first, line);
        } else {
            directive.glob = first;
            directive.number = number(second, line);
        }
        // `add` narrows this number to 32 bits, so 4294967296 would become 0 there.
        if (directive.number > UINT32_MAX) refuse(line, "delay out of range");
        return directive;
    }
    if (word == "fingerprint") {
        if (first.empty() || !second.empty()) refuse(line, "fingerprint takes one word");
        directive.kind = kind_t::fingerprint;
        directive.text = first;
        return directive;
    }
    if (word == "zero-cost") {
        if ((first != "on" && first != "off") || !second.empty()) refuse(line, "zero-cost takes on or off");
        directive.kind = kind_t::zero_cost;
        directive.number = first == "on";
        return directive;
    }
    if (word == "hold-open") {
        if (first.empty() || !second.empty()) refuse(line, "hold-open takes one glob");
        directive.kind = kind_t::hold_open;
        directive.glob = first;
        return directive;
    }
    if (word == "open-held") return without_argument(kind_t::open_held);
    if (word == "answer-held") return without_argument(kind_t::answer_held);
    if (word == "stall") return without_argument(kind_t::stall);
    if (word == "resume") return without_argument(kind_t::resume);
    if (word == "close") return without_argument(kind_t::close_now);
    if (word == "bad-frame") return without_argument(kind_t::bad_frame);
    if (word == "notices") return without_argument(kind_t::notices);
    if (word == "counters") return without_argument(kind_t::counters);
    if (word == "close-after") return with_number(kind_t::close_after);
    if (word == "no-report") return with_number(kind_t::no_report);
    if (word == "unknown-serial") return with_number(kind_t::unknown_serial);
    refuse(line, "unknown directive");
}

std::vector<stand_in_se_directive_t> parse_stand_in_se_script(const std::string& text) {
    stand_in_se_script_t script;
    std::vector<stand_in_se_directive_t> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (auto directive = script.feed(line)) out.push_back(std::move(*directive));
    // Without this check an unfinished rule would be dropped silently.
    if (script.open_rule()) throw std::runtime_error("stand-in engine script: a rule has no end");
    return out;
}

void stand_in_se_rules_t::add(const stand_in_se_directive_t& directive) {
    if (directive.kind == kind_t::rule)
        rules_.insert(rules_.begin(), rule_t{directive.glob, directive.report});
    else if (directive.kind == kind_t::delay && !directive.glob.empty())
        delays_.insert(delays_.begin(), delay_t{directive.glob, static_cast<std::uint32_t>(directive.number)});
    else if (directive.kind == kind_t::hold_open)
        hold_open_.push_back(directive.glob);
}

bool stand_in_se_rules_t::holds_open(const std::string& path) const {
    for (const std::string& glob : hold_open_)
        if (matches(glob, path)) return true;
    return false;
}

// The pointer refers into `rules_`, so adding another rule invalidates it; null means that no rule
// matches.
const vx::ScanReport* stand_in_se_rules_t::report_for(const std::string& path) const {
    for (const rule_t& rule : rules_)
        if (matches(rule.glob, path)) return &rule.report;
    return nullptr;
}

// An empty result differs from 0, which is a matching glob's own delay.
std::optional<std::uint32_t> stand_in_se_rules_t::delay_for(const std::string& path) const {
    for (const delay_t& delay : delays_)
        if (matches(delay.glob, path)) return delay.ms;
    return std::nullopt;
}

}  // namespace tw_test
