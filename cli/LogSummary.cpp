// SPDX-License-Identifier: MIT
// counterctl summary: the counting over the records, its two outputs, and the reader
// that hands it each LOG line by line through a fixed buffer, never the whole file.
#include "LogSummary.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "Commands.h"
#include "Platform.h"

namespace counter::cli {
namespace {

// One value of a record's key as the reader met it.
struct Field {
    enum Kind { kAbsent, kNull, kString, kInteger, kObject, kOther } kind = kAbsent;
    std::string text;
    std::int64_t number = 0;
};

// The keys the summary reads, taken from the line as the parser meets them: the
// parser builds no tree of the record, which was most of the time and the memory
// of a long log.
class RecordReader {
  public:
    Field schema, time, port, command, result, status, message, where, image, sha256, path, tags;
    std::vector<std::pair<std::string, Field>> tagValues;
    bool topIsObject = false;

    bool null() { return Set(Field::kNull); }
    bool boolean(bool) { return Set(Field::kOther); }
    bool number_integer(std::int64_t value) {
        if (Field* field = Target()) {
            field->kind = Field::kInteger;
            field->number = value;
        }
        return true;
    }
    bool number_unsigned(std::uint64_t value) {
        if (value > static_cast<std::uint64_t>(INT64_MAX)) {
            return Set(Field::kOther);
        }
        return number_integer(static_cast<std::int64_t>(value));
    }
    bool number_float(double, const std::string&) { return Set(Field::kOther); }
    bool string(std::string& value) {
        if (Field* field = Target()) {
            field->kind = Field::kString;
            field->text = std::move(value);
        }
        return true;
    }
    bool binary(nlohmann::json::binary_t&) { return Set(Field::kOther); }
    bool start_object(std::size_t) {
        if (open_.empty()) {
            topIsObject = true;
        } else {
            Set(Field::kObject);
        }
        open_.push_back('o');
        return true;
    }
    bool key(std::string& name) {
        if (open_.size() == 1) {
            key1_ = std::move(name);
        } else if (open_.size() == 2) {
            key2_ = std::move(name);
            if (InTags()) {
                tagValues.emplace_back(key2_, Field{});
            }
        }
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Set(Field::kOther);
        open_.push_back('a');
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    bool InTags() const { return open_ == "oo" && key1_ == "tags"; }

    Field* Target() {
        if (open_ == "o") {
            static constexpr std::pair<std::string_view, Field RecordReader::*> kKeys[] = {
                {"schema", &RecordReader::schema},   {"time", &RecordReader::time},
                {"port", &RecordReader::port},       {"command", &RecordReader::command},
                {"result", &RecordReader::result},   {"status", &RecordReader::status},
                {"message", &RecordReader::message}, {"where", &RecordReader::where},
                {"image", &RecordReader::image},     {"tags", &RecordReader::tags}};
            for (const auto& [name, field] : kKeys) {
                if (key1_ == name) {
                    return &(this->*field);
                }
            }
            return nullptr;
        }
        if (open_ == "oo" && key1_ == "image") {
            return key2_ == "sha256" ? &sha256 : key2_ == "path" ? &path : nullptr;
        }
        if (InTags() && !tagValues.empty()) {
            return &tagValues.back().second;
        }
        return nullptr;
    }

    bool Set(Field::Kind kind) {
        if (Field* field = Target()) {
            field->kind = kind;
        }
        return true;
    }

    std::string open_;  // 'o' an object, 'a' an array, outermost first
    std::string key1_;
    std::string key2_;
};

// A line is at most this long; a longer one is no record, and is not kept.
constexpr std::size_t kLongestLine = 1 << 20;

// The value of a string key: none when absent or null, and a reason in problem
// when it is of another type.
std::optional<std::string> StringOf(Field& field, const char* key, std::string& problem) {
    if (field.kind == Field::kAbsent || field.kind == Field::kNull) {
        return std::nullopt;
    }
    if (field.kind != Field::kString) {
        problem = std::string("key ") + key + " is not a string";
        return std::nullopt;
    }
    return std::move(field.text);
}

std::optional<int> IntegerOf(const Field& field, const char* key, std::string& problem) {
    if (field.kind == Field::kAbsent || field.kind == Field::kNull) {
        return std::nullopt;
    }
    if (field.kind != Field::kInteger || field.number < -1000000 || field.number > 1000000) {
        problem = std::string("key ") + key + " is not a whole number";
        return std::nullopt;
    }
    return static_cast<int>(field.number);
}

// The entries of a count by name, most first, then by name: the order of both outputs.
template <typename Map, typename CountOf>
std::vector<typename Map::const_iterator> ByCount(const Map& map, CountOf countOf) {
    std::vector<typename Map::const_iterator> entries;
    entries.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) {
        entries.push_back(it);
    }
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        return countOf(a->second) > countOf(b->second);
    });
    return entries;
}

std::uint64_t Itself(std::uint64_t count) {
    return count;
}

Json CountsObject(const std::map<std::string, std::uint64_t>& counts) {
    Json object = Json::object();
    for (const auto& entry : ByCount(counts, Itself)) {
        object[entry->first] = entry->second;
    }
    return object;
}

// "written 8, failed 2": each key in the words name gives it.
template <typename Key, typename Name>
std::string CountsText(const std::map<Key, std::uint64_t>& counts, Name name) {
    std::string text;
    for (const auto& entry : ByCount(counts, Itself)) {
        text.append(text.empty() ? "" : ", ")
            .append(name(entry->first))
            .append(" ")
            .append(std::to_string(entry->second));
    }
    return text;
}

std::string CountsText(const std::map<std::string, std::uint64_t>& counts) {
    return CountsText(counts, [](const std::string& key) { return Printable(key); });
}

std::string StatusName(int status) {
    return std::to_string(status);
}

}  // namespace

bool IsSuccessResult(std::string_view result) {
    for (const std::string_view word :
         {"written", "skipped", "same", "blank", "read", "identified"}) {
        if (result == word) {
            return true;
        }
    }
    return false;
}

void LogSummary::Bad(std::string_view file, std::uint64_t number, std::string reason) {
    ++badLines_;
    if (firstBad_.size() < kBadLinesNamed) {
        firstBad_.push_back({std::string(file), number, std::move(reason)});
    }
}

void LogSummary::AddOverlongLine(std::string_view file, std::uint64_t number) {
    Bad(file, number, "longer than " + std::to_string(kLongestLine) + " bytes");
}

void LogSummary::AddLine(std::string_view file, std::uint64_t number, std::string_view line,
                         bool ended) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
        return;
    }
    RecordReader record;
    if (!nlohmann::json::sax_parse(line, &record)) {
        // A last line without its end is a record that was being written when the
        // log was copied or its writer died.
        Bad(file, number, ended ? "not JSON" : "cut short");
        return;
    }
    if (!record.topIsObject) {
        Bad(file, number, "not a JSON object");
        return;
    }
    // Every key is checked before anything is counted, so a line with one key of the
    // wrong type counts nowhere but in the bad lines.
    std::string problem;
    const std::optional<int> schema = IntegerOf(record.schema, "schema", problem);
    const std::optional<std::string> time = StringOf(record.time, "time", problem);
    const std::optional<std::string> port = StringOf(record.port, "port", problem);
    const std::optional<std::string> command = StringOf(record.command, "command", problem);
    const std::optional<std::string> result = StringOf(record.result, "result", problem);
    const std::optional<int> status = IntegerOf(record.status, "status", problem);
    const std::optional<std::string> message = StringOf(record.message, "message", problem);
    const std::optional<std::string> where = StringOf(record.where, "where", problem);
    std::optional<std::string> sha256;
    std::optional<std::string> path;
    if (record.image.kind == Field::kObject) {
        sha256 = StringOf(record.sha256, "image.sha256", problem);
        path = StringOf(record.path, "image.path", problem);
    } else if (record.image.kind != Field::kAbsent && record.image.kind != Field::kNull) {
        problem = "key image is not an object";
    }
    std::vector<std::string> tags;
    if (record.tags.kind == Field::kObject) {
        for (auto& [key, value] : record.tagValues) {
            if (value.kind != Field::kString) {
                problem = "tag " + key + " is not a string";
                break;
            }
            tags.push_back(key + "=" + value.text);
        }
    } else if (record.tags.kind != Field::kAbsent && record.tags.kind != Field::kNull) {
        problem = "key tags is not an object";
    }
    if (!problem.empty()) {
        Bad(file, number, problem);
        return;
    }

    ++records_;
    ++schemas_[schema.value_or(1)];
    const std::string resultName = result.value_or("");
    ++results_[resultName];
    if (status) {
        ++statuses_[*status];
    }
    PortCounts& portCounts = ports_[port.value_or("")];
    ++portCounts.records;
    ++portCounts.results[resultName];
    if (sha256) {
        ImageCounts& image = images_[*sha256];
        ++image.records;
        if (path) {
            image.paths.insert(*path);
        }
    }
    for (std::string& tag : tags) {
        ++tags_[std::move(tag)];
    }
    if (time) {
        if (first_.empty() || *time < first_) {
            first_ = *time;
        }
        if (last_.empty() || *time > last_) {
            last_ = *time;
        }
    }
    if (status.value_or(1) != 0 && !IsSuccessResult(resultName)) {
        ++failedUnits_;
        failed_.push_back({std::string(file), number, time.value_or(""), port.value_or(""),
                           command.value_or(""), resultName, status, message.value_or(""),
                           where.value_or("")});
        if (!keepAllFailed_ && failed_.size() > kFailedInText) {
            failed_.pop_front();
        }
    }
}

std::string LogSummary::JsonLine() const {
    // Written item by item: the tags of a shift with a serial number each are as many
    // as its units, and a tree of them all would take more memory than the counts.
    std::string out = "{";
    const auto key = [&out](std::string_view name) {
        out.append(out.size() > 1 ? ", " : "").append(JsonString(name)).append(": ");
    };
    const auto value = [&out, &key](std::string_view name, const Json& json) {
        key(name);
        out += JsonText(json);
    };
    const auto list = [&out, &key](std::string_view name, const auto& items, const auto& item) {
        key(name);
        out += "[";
        bool first = true;
        for (const auto& entry : items) {
            out.append(first ? "" : ", ").append(JsonText(item(entry)));
            first = false;
        }
        out += "]";
    };
    value("files", files_);
    value("records", records_);
    value("badLines", badLines_);
    list("firstBadLines", firstBad_, [](const BadLine& line) {
        return Json{{"file", line.file}, {"line", line.line}, {"reason", line.reason}};
    });
    Json schemas = Json::object();
    for (const auto& [schema, count] : schemas_) {
        schemas[std::to_string(schema)] = count;
    }
    value("schemas", schemas);
    value("first", first_.empty() ? Json(nullptr) : Json(first_));
    value("last", last_.empty() ? Json(nullptr) : Json(last_));
    value("results", CountsObject(results_));
    Json statuses = Json::object();
    for (const auto& entry : ByCount(statuses_, Itself)) {
        statuses[StatusName(entry->first)] = entry->second;
    }
    value("statuses", statuses);
    list("ports", ByCount(ports_, [](const PortCounts& c) { return c.records; }),
         [](const auto& entry) {
             return Json{{"port", entry->first},
                         {"records", entry->second.records},
                         {"results", CountsObject(entry->second.results)}};
         });
    list("images", ByCount(images_, [](const ImageCounts& c) { return c.records; }),
         [](const auto& entry) {
             Json paths = Json::array();
             for (const std::string& path : entry->second.paths) {
                 paths.push_back(path);
             }
             return Json{{"sha256", entry->first},
                         {"records", entry->second.records},
                         {"paths", std::move(paths)}};
         });
    list("tags", ByCount(tags_, Itself), [](const auto& entry) {
        return Json{{"tag", entry->first}, {"records", entry->second}};
    });
    value("failedUnits", failedUnits_);
    list("failed", failed_, [](const FailedUnit& unit) {
        return Json{{"file", unit.file},
                    {"line", unit.line},
                    {"time", unit.time},
                    {"port", unit.port},
                    {"command", unit.command},
                    {"result", unit.result},
                    {"status", unit.status ? Json(*unit.status) : Json(nullptr)},
                    {"message", unit.message},
                    {"where", unit.where.empty() ? Json(nullptr) : Json(unit.where)}};
    });
    return out + "}\n";
}

std::string LogSummary::Text() const {
    std::string out;
    const auto line = [&out](std::string_view name, const std::string& value) {
        out.append(name).append(": ").append(value).append("\n");
    };
    std::string records = std::to_string(records_) + " in " + std::to_string(files_) +
                          (files_ == 1 ? " file" : " files");
    if (!schemas_.empty()) {
        std::string layouts;
        for (const auto& [schema, count] : schemas_) {
            layouts.append(layouts.empty() ? "" : ", ")
                .append(std::to_string(schema))
                .append(": ")
                .append(std::to_string(count));
        }
        records += " (layout " + layouts + ")";
    }
    line("records", records);
    std::string bad = std::to_string(badLines_);
    for (std::size_t i = 0; i < firstBad_.size(); ++i) {
        bad.append(i == 0 ? " (" : "; ")
            .append(Printable(firstBad_[i].file))
            .append(":")
            .append(std::to_string(firstBad_[i].line))
            .append(" ")
            .append(firstBad_[i].reason);
    }
    if (!firstBad_.empty()) {
        bad += badLines_ > firstBad_.size() ? "; ...)" : ")";
    }
    line("bad lines", bad);
    line("first", first_.empty() ? "-" : Printable(first_));
    line("last", last_.empty() ? "-" : Printable(last_));
    // An empty log says "-" as the times do, so no line ends in a blank.
    line("results", results_.empty() ? "-" : CountsText(results_));
    line("statuses", statuses_.empty() ? "-" : CountsText(statuses_, StatusName));
    out += "ports:\n";
    for (const auto& entry : ByCount(ports_, [](const PortCounts& c) { return c.records; })) {
        out.append("  ")
            .append(Printable(entry->first))
            .append("  ")
            .append(std::to_string(entry->second.records))
            .append(" (")
            .append(CountsText(entry->second.results))
            .append(")\n");
    }
    out += "images:\n";
    for (const auto& entry : ByCount(images_, [](const ImageCounts& c) { return c.records; })) {
        std::string paths;
        for (const std::string& path : entry->second.paths) {
            paths.append(paths.empty() ? "" : ", ").append(Printable(path));
        }
        out.append("  ")
            .append(Printable(entry->first))
            .append("  ")
            .append(std::to_string(entry->second.records))
            .append("  ")
            .append(paths)
            .append("\n");
    }
    out += "tags:\n";
    const auto tags = ByCount(tags_, Itself);
    for (std::size_t i = 0; i < tags.size() && i < kTagsInText; ++i) {
        out.append("  ")
            .append(Printable(tags[i]->first))
            .append("  ")
            .append(std::to_string(tags[i]->second))
            .append("\n");
    }
    if (tags.size() > kTagsInText) {
        out.append("  ... and ")
            .append(std::to_string(tags.size() - kTagsInText))
            .append(" more (--json lists them all)\n");
    }
    out.append("failed units: ").append(std::to_string(failedUnits_)).append("\n");
    if (failedUnits_ > failed_.size()) {
        out.append("  ... ")
            .append(std::to_string(failedUnits_ - failed_.size()))
            .append(" earlier ones (--json lists them all)\n");
    }
    for (const FailedUnit& unit : failed_) {
        out.append("  ")
            .append(Printable(unit.time.empty() ? "-" : unit.time))
            .append("  ")
            .append(Printable(unit.port))
            .append("  ")
            .append(Printable(unit.command))
            .append("  ")
            .append(Printable(unit.result))
            .append("  ")
            .append(unit.status ? std::to_string(*unit.status) : "-")
            .append("  ")
            .append(Printable(unit.message));
        if (!unit.where.empty()) {
            out.append(" (").append(Printable(unit.where)).append(")");
        }
        out += "\n";
    }
    return out;
}

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

struct OpenLog {
    std::string name;  // as the output names it
    File file{nullptr, &std::fclose};
    std::FILE* stream = nullptr;
};

// Hands each line of in to summary without its line end; a last line without one
// too (a log cut off mid-write). False when reading failed.
bool ReadLines(std::FILE* in, const std::string& name, LogSummary& summary) {
    std::vector<char> block(1 << 16);
    std::string line;
    bool overlong = false;
    std::uint64_t number = 0;
    const auto end = [&](bool ended) {
        ++number;
        if (overlong) {
            summary.AddOverlongLine(name, number);
        } else {
            summary.AddLine(name, number, line, ended);
        }
        line.clear();
        overlong = false;
    };
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), in);
        std::string_view rest(block.data(), got);
        while (!rest.empty()) {
            const std::size_t lf = rest.find('\n');
            const std::string_view piece = rest.substr(0, lf);
            if (!overlong) {
                if (line.size() + piece.size() > kLongestLine) {
                    overlong = true;
                    std::string().swap(line);
                } else {
                    line.append(piece);
                }
            }
            if (lf == std::string_view::npos) {
                break;
            }
            end(true);
            rest.remove_prefix(lf + 1);
        }
        if (got < block.size()) {
            break;
        }
    }
    if (std::ferror(in) != 0) {
        return false;
    }
    if (!line.empty() || overlong) {
        end(false);
    }
    return true;
}

}  // namespace

void Summary(const SummaryOptions& options) {
    std::vector<OpenLog> logs;
    bool openFailed = false;
    for (const std::string& path : options.logs) {
        OpenLog log;
        if (path == "-") {
            log.name = "-";
            log.stream = stdin;
        } else {
            log.name = path;
            std::error_code kind;
            errno = 0;
            if (std::filesystem::is_directory(PathFromUtf8(path), kind)) {
                Error(path + ": cannot open the file (" + std::strerror(EISDIR) + ")");
                openFailed = true;
                continue;
            }
            log.file.reset(OpenFile(path, "rb"));
            if (!log.file) {
                Error(path + ": cannot open the file (" + std::strerror(errno) + ")");
                openFailed = true;
                continue;
            }
            log.stream = log.file.get();
        }
        logs.push_back(std::move(log));
    }
    if (openFailed) {
        Exit(kExitFailure);
    }
    LogSummary summary(options.json);
    for (OpenLog& log : logs) {
        errno = 0;
        if (!ReadLines(log.stream, log.name, summary)) {
            const int error = errno;
            Error((log.name == "-" ? std::string("standard input") : log.name) +
                  ": cannot read the file" +
                  (error != 0 ? std::string(" (") + std::strerror(error) + ")" : ""));
            Exit(kExitFailure);
        }
        summary.AddFile();
    }
    WriteOut(options.json ? summary.JsonLine() : summary.Text());
}

}  // namespace counter::cli
