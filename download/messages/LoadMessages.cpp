// SPDX-License-Identifier: MIT
// The messages of a load, built from the load texts. The one mapping from what
// failed to the text that says it is FaultTextOf.
#include "LoadMessages.h"

#include <string>
#include <system_error>
#include <utility>

#include "HexDigits.h"

namespace counter {
namespace {

// Turns a load's outcome into one finished UTF-16 text, working only from the arguments.
// LoadReport branches on the outcome: a failure goes to LoadFailureMessage, which takes the
// pattern FaultTextOf picks, fills it and sets the result into the Failure frame, while a success
// gets the Loaded text followed by what LoadNotes returns. Patterns with arguments go through Text
// to FillText, innermost first, so a filled fault becomes an argument of the next pattern.
// Numbers, hex digits and system reasons are widened here one char to one UTF-16 unit, which is
// right for ASCII only.
std::u16string Ascii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string Number(std::uint64_t value) {
    return Ascii(std::to_string(value));
}

std::u16string Text(LoadText id, Language language, const std::vector<std::u16string>& args) {
    return FillText(TextOf(id, language), args);
}

// The system's reason, in English and only there: the system words it in English.
std::u16string OsReason(const LoadOutcome& outcome, Language language) {
    // An osError of 0 also means no reason; the empty string then leaves the fault text as it was.
    const bool hasReason =
        outcome.error == LoadError::CannotOpen || outcome.error == LoadError::ReadFailed;
    if (!hasReason || outcome.osError == 0 || language != Language::English) {
        return {};
    }
    return u" (" + Ascii(std::generic_category().message(outcome.osError)) + u")";
}

std::u16string HexLineText(const HexError& hex, LoadText id, Language language) {
    const std::u16string fault =
        Text(id, language,
             {Ascii(hex::Digits(hex.storedChecksum, 2)),
              Ascii(hex::Digits(hex.computedChecksum, 2)), Number(hex.line)});
    return Text(
        LoadText::HexFault, language,
        {hex.line == 0 ? fault : Text(LoadText::HexLine, language, {Number(hex.line), fault})});
}

}  // namespace

std::u16string FillText(std::u16string_view pattern, const std::vector<std::u16string>& args) {
    std::u16string text;
    text.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char16_t c = pattern[i];
        // The length test comes before pattern[i + 1] is read, so a '%' at the very end is copied
        // as it is. Only one digit counts: "%12" is argument 1 followed by a plain '2'.
        if (c == u'%' && i + 1 < pattern.size() && pattern[i + 1] >= u'1' &&
            pattern[i + 1] <= u'9') {
            const auto index = static_cast<std::size_t>(pattern[i + 1] - u'1');
            if (index < args.size()) {
                text += args[index];
                // Steps over the digit, and the loop's own ++i passes the '%'. The scan stays in
                // the pattern and never enters the added text: "%1: %2" with "a%2" and "b" gives
                // "a%2: b".
                ++i;
                continue;
            }
        }
        text += c;
    }
    return text;
}

// Neither switch has a default, so compilers that warn about unhandled enumerators point here when
// a kind is added. Cases that only break end at ReadFailed, and so does an outcome without an
// error: call this for failures only.
LoadText FaultTextOf(const LoadOutcome& outcome) {
    switch (outcome.error) {
        case LoadError::PathTooLong:
            return LoadText::PathTooLong;
        case LoadError::BadPathEncoding:
            return LoadText::BadPathEncoding;
        case LoadError::CannotOpen:
            return LoadText::CannotOpen;
        case LoadError::NotAFile:
            return LoadText::NotAFile;
        case LoadError::NoChipTable:
            return LoadText::NoChipTable;
        case LoadError::OutOfMemory:
            return LoadText::OutOfMemory;
        case LoadError::EmptyFile:
            return LoadText::EmptyFile;
        case LoadError::NoData:
            return LoadText::NoData;
        case LoadError::HexTextInRawFile:
            return LoadText::HexTextInRawFile;
        case LoadError::HexLine:
            switch (outcome.hex.kind) {
                case HexErrorKind::MissingColon:
                    return LoadText::MissingColon;
                case HexErrorKind::LineTooShort:
                    return LoadText::LineTooShort;
                case HexErrorKind::BadHexDigit:
                    return LoadText::BadHexDigit;
                case HexErrorKind::BadChecksum:
                    return LoadText::BadChecksum;
                case HexErrorKind::AddressOverflow:
                    return LoadText::AddressOverflow;
                case HexErrorKind::NonZeroExtendedAddress:
                    return LoadText::NonZeroExtendedAddress;
                case HexErrorKind::SecondRecord:
                    return LoadText::SecondRecord;
                case HexErrorKind::None:
                    break;
            }
            break;
        case LoadError::ReadFailed:
        case LoadError::None:
            break;
    }
    return LoadText::ReadFailed;
}

std::u16string LoadFailureMessage(const LoadOutcome& outcome, std::u16string_view file,
                                  Language language) {
    const LoadText id = FaultTextOf(outcome);
    // The path limit goes to every fault outside HEX lines; FillText ignores it where the pattern
    // has no %1.
    const std::u16string fault =
        outcome.error == LoadError::HexLine
            ? HexLineText(outcome.hex, id, language)
            : Text(id, language, {Number(kMaxPathUnits)}) + OsReason(outcome, language);
    return Text(LoadText::Failure, language, {std::u16string(file), fault});
}

std::vector<LoadNote> LoadNoteMessages(const LoadOutcome& outcome, Language language) {
    std::vector<LoadNote> notes;
    if (outcome.droppedBytes != 0) {
        notes.push_back(
            {Text(LoadText::BytesDropped, language, {Number(outcome.droppedBytes)}), true});
    }
    if (outcome.noEndRecord) {
        notes.push_back({std::u16string(TextOf(LoadText::NoEndRecord, language)), false});
    }
    return notes;
}

std::vector<std::u16string> LoadNotes(const LoadOutcome& outcome, Language language) {
    std::vector<std::u16string> texts;
    for (LoadNote& note : LoadNoteMessages(outcome, language)) {
        texts.push_back(std::move(note.text));
    }
    return texts;
}

std::u16string LoadReport(const LoadOutcome& outcome, std::u16string_view file, Language language) {
    if (!outcome.Ok()) {
        return LoadFailureMessage(outcome, file, language);
    }
    std::u16string text = Text(LoadText::Loaded, language, {std::u16string(file)});
    for (const std::u16string& note : LoadNotes(outcome, language)) {
        // Each note brings its own separator, so a load without notes ends right after the Loaded
        // text.
        text += u"; " + note;
    }
    return text;
}

std::u16string_view DropRefusalMessage(DropRefusal refusal, Language language) {
    switch (refusal) {
        case DropRefusal::OnlineRunning:
            return TextOf(LoadText::DropWhileOnline, language);
        case DropRefusal::SeveralItems:
            return TextOf(LoadText::DropSeveralItems, language);
        case DropRefusal::Folder:
            return TextOf(LoadText::DropFolder, language);
        case DropRefusal::NotLocal:
            break;
    }
    return TextOf(LoadText::DropNotLocal, language);
}

}  // namespace counter
