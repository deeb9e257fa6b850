/*
 * Runs a command script inside the process. RunCommandScript reads the whole file, decodes it,
 * splits it into lines and gives them to an Interpreter, whose Run loop expands the variables of
 * one line at a time and passes the result to Execute. Execute picks a built-in command or starts
 * a program, and IF calls Execute again for the command it guards. Control flow rests on one
 * shared index, next_, which Run advances and Goto overwrites. Failing commands report through Say
 * and let the script go on; a missing label stops it.
 */
#include "platform/cmdscript.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codepage.h"
#include "platform/errtext.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "platform/wintime.h"

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

bool SameNoCase(std::u16string_view a, std::u16string_view b) { return WStrCompareNoCase(a, b) == 0; }

// The next item of a command's arguments from `pos`: blanks separate,
// double quotes group and are removed. False when there is none.
bool NextItem(std::u16string_view line, std::size_t& pos, std::u16string& item) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    // Failure leaves `item` as it was, so a caller that ignores the result still holds the
    // previous item.
    if (pos >= line.size()) return false;
    item.clear();
    bool quoted = false;
    // Quotes may open and close in the middle of an item: `"a b"c d` yields `a bc` and leaves
    // `pos` on the blank before `d`. An unclosed quote runs to the end of the line, and `""`
    // counts as an item that is empty.
    for (; pos < line.size() && (quoted || !IsBlank(line[pos])); ++pos) {
        if (line[pos] == u'"')
            quoted = !quoted;
        else
            item += line[pos];
    }
    return true;
}

std::vector<std::u16string> Items(std::u16string_view line) {
    std::vector<std::u16string> items;
    std::u16string item;
    for (std::size_t pos = 0; NextItem(line, pos, item);) items.push_back(item);
    return items;
}

// The system's message for an error code without its trailing line breaks, since Say adds its own.
// When FormatMessageW has no text it returns 0, and the code itself is given instead, as in "Error
// 1234.".
std::u16string ErrorText(DWORD code) {
    char16_t buffer[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                             512, nullptr);
    std::u16string text(buffer, n);
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.pop_back();
    if (text.empty()) text = u"Error " + Utf8ToUtf16(std::to_string(code)) + u".";
    return text;
}

bool ReadScript(LPCWSTR path, std::string& bytes) {
    // All sharing is allowed, so a script that another program has open can still be read as far
    // as that program permits it.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char chunk[4096];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr) != FALSE) && got > 0) bytes.append(chunk, got);
    // Saved before CloseHandle, which may change the last error; RunCommandScript turns that error
    // into the message.
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok) SetLastError(error);
    return ok;
}

// Holds the script's lines, its arguments and the position in it for one run. The message string
// is borrowed, not owned, so it must outlive the interpreter; null sends messages to standard
// error.
class Interpreter {
public:
    Interpreter(std::vector<std::u16string> lines, std::vector<std::u16string> arguments, std::u16string* messages)
        : lines_(std::move(lines)), arguments_(std::move(arguments)), messages_(messages) {}

    int Run() {
        for (next_ = 0; next_ < lines_.size();) {
            // The index moves on before the line is executed, so that Goto can overwrite it and
            // Run will not step past the target.
            const std::size_t current = next_++;
            // A line is expanded anew each time it is reached, so a loop sees the current
            // environment. Execute returns false only by way of a GOTO whose label is missing,
            // which makes the result 1.
            if (!Execute(Expand(lines_[current]))) return 1;
            // A jump back is a retry loop; a short pause keeps one waiting
            // for a file to come free from taking a whole processor.
            if (next_ <= current) Sleep(10);
        }
        return 0;
    }

private:
    void Say(const std::u16string& text) {
        if (messages_) {
            *messages_ += text;
            *messages_ += u'\n';
        } else {
            std::fputs((Utf16ToUtf8(text) + "\n").c_str(), stderr);
        }
    }

    // Variable references of a line, as the interpreter replaces them in a
    // script.
    std::u16string Expand(const std::u16string& line) const {
        std::u16string out;
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] != u'%') {
                out += line[i++];
                continue;
            }
            // Tested first, so "%%" is an escape and not a variable with an empty name.
            if (i + 1 < line.size() && line[i + 1] == u'%') {
                out += u'%';
                i += 2;
                continue;
            }
            // A digit takes just one character: "%10" is argument 1 followed by "0". An index
            // beyond the arguments given yields nothing. Since this comes before the search for a
            // closing '%', a variable whose name starts with a digit cannot be referenced.
            if (i + 1 < line.size() && line[i + 1] >= u'0' && line[i + 1] <= u'9') {
                std::size_t n = line[i + 1] - u'0';
                if (n < arguments_.size()) out += arguments_[n];
                i += 2;
                continue;
            }
            std::size_t close = line.find(u'%', i + 1);
            if (close == std::u16string::npos) {
                ++i;  // a lone '%' is dropped
                continue;
            }
            std::u16string name = line.substr(i + 1, close - i - 1);
            if (const char* value = std::getenv(Utf16ToUtf8(name).c_str())) out += Utf8ToUtf16(value);
            // Continues behind the closing '%', so in "%A%%B%" the middle pair ends one reference
            // and begins the next instead of being read as an escape.
            i = close + 1;
        }
        return out;
    }

    // False when the script must end.
    bool Execute(std::u16string_view line) {
        std::size_t pos = 0;
        while (pos < line.size() && (IsBlank(line[pos]) || line[pos] == u'@')) ++pos;
        if (pos >= line.size() || line[pos] == u':') return true;
        // The command word also ends at a quote, so `DEL"x"` is still DEL. A line that begins with
        // a quoted program path gives an empty word, matches no built-in command and goes whole to
        // RunProgram.
        std::size_t end = pos;
        while (end < line.size() && !IsBlank(line[end]) && line[end] != u'"') ++end;
        const std::u16string_view command = line.substr(pos, end - pos);
        const std::u16string_view rest = line.substr(end);

        if (SameNoCase(command, u"GOTO")) return Goto(rest);
        if (SameNoCase(command, u"IF")) return If(rest);
        if (SameNoCase(command, u"DEL") || SameNoCase(command, u"ERASE")) {
            Delete(Items(rest));
            return true;
        }
        if (SameNoCase(command, u"ATTRIB")) {
            Attrib(Items(rest));
            return true;
        }
        if (SameNoCase(command, u"RENAME") || SameNoCase(command, u"REN")) {
            Rename(Items(rest));
            return true;
        }
        RunProgram(line.substr(pos));
        return true;
    }

    // Points next_ at the line behind the label, or returns false to end the script. The label
    // wanted comes from an expanded line, but the lines searched are the raw ones, so a '%' in a
    // label line is compared as it stands.
    bool Goto(std::u16string_view rest) {
        std::vector<std::u16string> items = Items(rest);
        std::u16string label = items.empty() ? std::u16string() : items[0];
        if (!label.empty() && label[0] == u':') label.erase(0, 1);
        // The search starts after the current line and wraps round.
        for (std::size_t k = 0; k < lines_.size(); ++k) {
            // next_ is already one past the GOTO: with the GOTO at index 3 of 5 lines the order is
            // 4, 0, 1, 2, 3. Of two equal labels the nearest one after the GOTO wins. The
            // remainder also covers a GOTO on the last line, where next_ equals the line count.
            const std::size_t i = (next_ + k) % lines_.size();
            std::u16string_view l = lines_[i];
            std::size_t p = 0;
            while (p < l.size() && IsBlank(l[p])) ++p;
            if (p >= l.size() || l[p] != u':') continue;
            std::u16string name;
            std::size_t q = p + 1;
            // Only the first item behind the colon is the name, so further words on a label line
            // are ignored.
            if (NextItem(l, q, name) && SameNoCase(name, label)) {
                // May equal the line count when the label is the last line; Run then ends normally
                // with 0.
                next_ = i + 1;
                return true;
            }
        }
        Say(u"The system cannot find the batch label specified - " + label);
        return false;
    }

    // Parses [NOT] EXIST path and hands what follows to Execute, so IFs can be chained and a GOTO
    // inside them can still end the script through the returned value. A syntax error is reported
    // and the script goes on.
    bool If(std::u16string_view rest) {
        std::size_t pos = 0;
        std::u16string word, path;
        bool negate = false;
        if (NextItem(rest, pos, word) && SameNoCase(word, u"NOT")) {
            negate = true;
            // With nothing after NOT, `word` keeps "NOT", which fails the EXIST test below and
            // gives the syntax message.
            NextItem(rest, pos, word);
        }
        // NextItem stops right behind the path, so reaching the end of the line here means that no
        // command follows.
        if (!SameNoCase(word, u"EXIST") || !NextItem(rest, pos, path) || pos >= rest.size()) {
            Say(u"The syntax of the command is incorrect.");
            return true;
        }
        // Any failure to read the attributes counts as the file not existing.
        const bool exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
        if (exists == negate) return true;
        return Execute(rest.substr(pos));
    }

    // Handles the paths one by one; a failure is reported and the remaining paths are still tried.
    void Delete(const std::vector<std::u16string>& paths) {
        if (paths.empty()) Say(u"The syntax of the command is incorrect.");
        for (const std::u16string& path : paths) {
            DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                Say(u"Could Not Find " + path);
            } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                // Deleting a folder's files by naming the folder is no part
                // of what scripts here ask for.
                Say(path + u": " + ErrorText(ERROR_ACCESS_DENIED));
            } else if (!DeleteFileW(path.c_str())) {
                Say(path + u": " + ErrorText(GetLastError()));
            }
        }
    }

    // Sorts the items into bits to set, bits to clear and paths before it touches a file, so the
    // switches apply to all paths wherever they stand on the line, and a bad switch leaves every
    // file unchanged.
    void Attrib(const std::vector<std::u16string>& items) {
        DWORD set = 0, clear = 0;
        std::vector<std::u16string> paths;
        for (const std::u16string& item : items) {
            // Any two-character item that starts with '+' or '-' is taken as a switch, even when
            // it was quoted.
            if (item.size() == 2 && (item[0] == u'+' || item[0] == u'-')) {
                DWORD bit = 0;
                switch (WCharUpper(item[1])) {
                    case u'R': bit = FILE_ATTRIBUTE_READONLY; break;
                    case u'S': bit = FILE_ATTRIBUTE_SYSTEM; break;
                    case u'H': bit = FILE_ATTRIBUTE_HIDDEN; break;
                    case u'A': bit = FILE_ATTRIBUTE_ARCHIVE; break;
                }
                if (bit) {
                    (item[0] == u'+' ? set : clear) |= bit;
                    continue;
                }
                Say(u"Parameter format not correct - " + item);
                return;
            }
            paths.push_back(item);
        }
        if (paths.empty()) {
            Say(u"Parameter format not correct");
            return;
        }
        // Attributes read from a file can include bits such as the directory one that are not set
        // this way; they are masked out before the result is written back.
        const DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY;
        for (const std::u16string& path : paths) {
            DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                Say(u"File not found - " + path);
                continue;
            }
            // Clearing is applied last, so it wins when the same letter is given with both signs.
            // For a read-only, hidden file (0x1 | 0x2) "-R" leaves 0x2; "-R -H" leaves 0, which is
            // written as FILE_ATTRIBUTE_NORMAL.
            DWORD wanted = ((attributes & settable) | set) & ~clear;
            if (!SetFileAttributesW(path.c_str(), wanted ? wanted : FILE_ATTRIBUTE_NORMAL))
                Say(path + u": " + ErrorText(GetLastError()));
        }
    }

    void Rename(const std::vector<std::u16string>& items) {
        // The new name must be a bare name: a separator or a drive colon would move the file out
        // of its folder.
        if (items.size() != 2 || items[1].empty() || items[1].find_first_of(u"\\/:") != std::u16string::npos) {
            Say(u"The syntax of the command is incorrect.");
            return;
        }
        // Room for the longest Windows path. A result of at least this size means the path did not
        // fit.
        std::u16string source(32768, u'\0');
        LPWSTR name = nullptr;
        DWORD n = GetFullPathNameW(items[0].c_str(), static_cast<DWORD>(source.size()), source.data(), &name);
        // `name` points into the buffer at the last component, and is null when the path has none,
        // for example when it ends in a separator.
        if (n == 0 || n >= source.size() || !name) {
            Say(u"The syntax of the command is incorrect.");
            return;
        }
        const std::u16string target = std::u16string(source.data(), name - source.data()) + items[1];
        source.resize(n);
        // No flags, so an existing target is not replaced; that case and a missing source share
        // one message.
        if (!MoveFileExW(source.c_str(), target.c_str(), 0)) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_ALREADY_EXISTS)
                Say(u"A duplicate file name exists, or the file cannot be found.");
            else
                Say(items[0] + u": " + ErrorText(error));
        }
    }

    // A program, as the interpreter runs one from a script: to its end.
    void RunProgram(std::u16string_view commandLine) {
        // CreateProcessW may write into its command line, so it gets a modifiable copy.
        std::u16string line(commandLine);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            const DWORD error = GetLastError();
            // Split only to name the program in the message without its arguments.
            std::vector<std::u16string> items = SplitCommandLine(line.c_str());
            const std::u16string program = items.empty() ? line : items[0];
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                Say(u"'" + program +
                    u"' is not recognized as an internal or external command, operable program or batch file.");
            else
                Say(program + u": " + ErrorText(error));
            return;
        }
        // Waits without a time limit, so the next line can rely on what the program wrote. Its
        // exit code is not looked at. Both handles belong to this call and are closed here.
        WaitForSingleObject(info.hProcess, INFINITE);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }

    std::vector<std::u16string> lines_;
    std::vector<std::u16string> arguments_;
    std::u16string* messages_;
    // Index of the line to run next; it is the only state that a jump changes.
    std::size_t next_ = 0;
};

}  // namespace

int RunCommandScript(LPCWSTR scriptPath, const std::vector<std::u16string>& arguments, std::u16string* messages) {
    std::string bytes;
    if (!scriptPath || !ReadScript(scriptPath, bytes)) {
        const std::u16string text = ErrorText(scriptPath ? GetLastError() : ERROR_INVALID_PARAMETER);
        if (messages)
            *messages += text + u'\n';
        else
            std::fputs((Utf16ToUtf8(text) + "\n").c_str(), stderr);
        return 1;
    }
    // Decoded before it is split and parsed, because in double-byte code pages the second byte of
    // a character can equal an ASCII one such as the backslash.
    const std::u16string text = MultiByteToUtf16String(CP_OEMCP, bytes);
    std::vector<std::u16string> lines;
    // "a\r\nb" gives "a" and "b"; a final line break leaves one more, empty line, which does
    // nothing. Even an empty file thus yields one line. A last line without a break sets `start`
    // to the size plus one, which ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    // The script's path goes first, so that the digit in %0 to %9 is directly the index.
    std::vector<std::u16string> all{scriptPath};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return Interpreter(std::move(lines), std::move(all), messages).Run();
}
