/*
 * Runs the joiner's engine inside the test process and keeps what it tells as values a test can
 * compare. Lines handed over while a command works are kept in drawn, those it answers with are
 * added to lines, and a status of 0 or 1 follows from the result. Checking and joining find the
 * set first and stop there when it is refused; repair is given the request itself.
 */
#include "in_process.h"

#include "join.h"
#include "new_file.h"
#include "output_rules.h"
#include "piece_set.h"
#include "repair.h"
#include "set_check.h"
#include "words.h"

#include <optional>
#include <string>
#include <vector>

reporter keeper(std::vector<report_line>& lines)
{
    // The vector is held by reference, so it must outlive the reporter and any copy of it.
    return [&lines](const report_line& line) { lines.push_back(line); };
}

namespace {

// A message line as "NAME: reason; hint", without the program's name.
std::string worded(const report_line& line)
{
    // The reason "missing" with the hint "fetch it" makes "missing; fetch it"; with about empty,
    // no name is put before it.
    const std::string reason = line.hint.empty() ? line.reason : line.reason + "; " + line.hint;
    return line.about.empty() ? reason : shown(line.about) + ": " + reason;
}

// The set of prefix, found as the joiner finds it; none, with its refusal kept in answer.
std::optional<Set> set_here(const std::string& prefix, const std::string& list, engine_answer& answer)
{
    set_request request;
    request.prefix = prefix;
    request.list = list;
    // A refusal goes to lines, not drawn, as it is the command's answer; the callers return at
    // once on the empty result.
    std::optional<Set> set = said_if_refused(find_set(request), keeper(answer.lines));
    answer.status = set ? 0 : 1;
    return set;
}

} // namespace

std::string joiner_words(const std::vector<report_line>& lines)
{
    std::string words;
    for (const report_line& line : lines)
        if (line.kind == line_kind::message)
            words += "file-parvex-join: " + worded(line) + "\n";
    return words;
}

bool says(const engine_answer& answer, const std::string& text)
{
    // Each message is searched by itself, without the program's name, so text running over two
    // messages is not found.
    for (const report_line& line : answer.lines)
        if (line.kind == line_kind::message && worded(line).find(text) != std::string::npos)
            return true;
    return answer.report.find(text) != std::string::npos;
}

engine_answer repair_here(const std::string& prefix)
{
    engine_answer answer;
    set_request request;
    request.prefix = prefix;
    const verdict repaired = repair(request, write_request{}, false, keeper(answer.drawn));
    answer.lines.insert(answer.lines.end(), repaired.lines.begin(), repaired.lines.end());
    answer.status = repaired.done ? 0 : 1;
    answer.report = repaired.report;
    return answer;
}

engine_answer check_pieces_here(const std::string& prefix, const std::string& list)
{
    engine_answer answer;
    const std::optional<Set> set = set_here(prefix, list, answer);
    if (!set)
        return answer;
    const findings found =
        set->list.empty() ? pieces_not_opened(*set) : pieces_not_whole(*set, false, keeper(answer.drawn));
    answer.lines.insert(answer.lines.end(), found.lines.begin(), found.lines.end());
    answer.status = found.bad > 0 ? 1 : 0;
    return answer;
}

engine_answer join_here(const std::string& prefix, const std::string& output, const bool force)
{
    engine_answer answer;
    const std::optional<Set> set = set_here(prefix, "", answer);
    if (!set)
        return answer;
    output_target target;
    // This fills target as well as judging the output, so it comes before folder_for and join_set,
    // which use target.
    if (const std::optional<report_line> refused = output_refusal(output, written_output, *set, force, target)) {
        answer.lines.push_back(*refused);
        answer.status = 1;
        return answer;
    }
    const write_request writing{force, true};
    const write_request as_the_pieces{writing.replace, writing.sync, mode_of(*set)};
    const join_outcome joined = join_set(*set, {output, as_the_pieces, folder_for(*set, target.path), false, false},
                                         target, keeper(answer.drawn));
    answer.lines.insert(answer.lines.end(), joined.lines.begin(), joined.lines.end());
    answer.status = joined.joined ? 0 : 1;
    return answer;
}
