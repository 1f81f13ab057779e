// ISP setup files: the reading rules as a table of inputs, file and stream failures, the two writers
// against golden files, and the save/parse round trip.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <streambuf>
#include <unistd.h>

#include "ispc/ParameterFileParser.h"
#include "support/hostile_files.h"

using ISPC::Parameter;
using ISPC::ParameterFileParser;
using ISPC::ParameterGroup;
using ISPC::ParameterList;

namespace {

// A tag with its values, in the order the list iterates. Comparing two of these is
// order-sensitive; the case-sensitivity row expects "A" before "a" although the text has "a"
// first, so the order comes from the list's sorting and not from the file.
typedef std::vector<std::pair<std::string, std::vector<std::string>>> Entries;

// Flattens a list to tags and values. Info texts and groups are dropped, so a test that cares
// about them has to check them separately.
Entries entriesOf(const ParameterList &l) {
    Entries e;
    for (const auto &p : l) {
        e.emplace_back(p.first, p.second.getValues());
    }
    return e;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns one. After a failed parse the caller still gets what was
// read.
ParameterList parseText(const std::string &text) {
    std::istringstream is(text);
    ParameterList l;
    EXPECT_EQ(ParameterFileParser::parse(is, l), QOR_RES_OK) << text;
    return l;
}

// Binary mode keeps the bytes as they are, so line ends count in the golden comparisons. A file
// that does not open gives an empty string, which shows up as a mismatch against any non-empty
// output.
std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string dataFile(const std::string &name) { return std::string(NORVA_ISPC_TEST_DIR) + "/data/" + name; }

/** A temporary directory removed with its files at the end of the test. */
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/norva_ispc_XXXXXX";
        path_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    }
    ~TempDir() {
        // The files go first because rmdir removes nothing but an empty directory. A file created
        // in the directory without going through file() would keep it from being removed.
        for (const std::string &f : files_)
            std::remove(f.c_str());
        rmdir(path_.c_str());
    }
    // Registers the name for removal and returns the path; creating the file is left to the
    // caller. The path is returned by value, so it stays usable when later calls make the vector
    // reallocate.
    std::string file(const std::string &name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

/** Serves its text, then fails the read as a device error would. */
class FailingBuf : public std::streambuf {
public:
    // The get area points into the member copy text_, not into the argument, so it stays valid for
    // the life of the buffer. The whole text is readable before underflow() is first needed.
    explicit FailingBuf(const std::string &text) : text_(text) { setg(&text_[0], &text_[0], &text_[0] + text_.size()); }

protected:
    // Called once the text is used up. The default version would report end of file; throwing
    // makes the istream set badbit instead, and with its default exception mask it does not
    // rethrow, so the parser sees a broken stream and not a normal end.
    int_type underflow() override { throw std::ios_base::failure("read error"); }

private:
    std::string text_;
};

} // namespace

TEST(SetupFileParse, ReadingRulesTable) {
    const struct {
        const char *what;
        // A std::string rather than a C string, so that the NUL row can give its length: "A
        // x\0y\n" is 6 bytes, and a plain literal would stop after "A x". Rows that split a
        // literal after a hex escape do so because a following "A" or "B" would be read as another
        // hex digit.
        std::string text;
        // An empty list here still means a successful parse, since parseText expects QOR_RES_OK:
        // lines with a bad tag or without a value are skipped, not reported. The rows on "#"
        // depend on whether the line also holds "//". "A a#b c" gives just "a", while "A a#b c //
        // x" gives "a#b" and "c"; a value that begins with "#" ends the values in both cases.
        Entries expected;
    } cases[] = {
        {"empty input", "", {}},
        {"plain line", "TAG 1 2 3\n", {{"TAG", {"1", "2", "3"}}}},
        {"tabs and CRLF", "TAG\t1\t2\t3\r\n", {{"TAG", {"1", "2", "3"}}}},
        {"last line without line feed", "A 1", {{"A", {"1"}}}},
        {"leading blanks", "   A 1\n", {{"A", {"1"}}}},
        {"carriage return inside a line separates", "A 1\r2\n", {{"A", {"1", "2"}}}},
        {"blank and empty lines", "\n   \n\t\r\n", {}},
        {"slash comment line", "// A 1\n", {}},
        {"hash comment line", "# A 1\n", {}},
        {"trailing slash comment", "A 1 2 // note\n", {{"A", {"1", "2"}}}},
        {"trailing hash comment", "A 1 # note\n", {{"A", {"1"}}}},
        {"comment glued to a value", "A 1//c\n", {{"A", {"1"}}}},
        {"hash inside a value cuts it", "A a#b c\n", {{"A", {"a"}}}},
        {"hash inside a value before //", "A a#b c // x\n", {{"A", {"a#b", "c"}}}},
        {"value beginning with hash ends the values", "A 1 #2 3 // x\n", {{"A", {"1"}}}},
        {"double slash in a path", "A dir//file\n", {{"A", {"dir"}}}},
        {"tag alone", "A\n", {}},
        {"tag and comment only", "A // c\n", {}},
        {"tag beginning with a digit", "1A 3\n", {}},
        {"tag beginning with an underscore", "_A 3\n", {}},
        {"tag with an equals sign", "A=3 4\n", {}},
        {"equals sign as a value", "A = 3\n", {{"A", {"=", "3"}}}},
        {"tag with dash and underscore", "A-B_1 1\n", {{"A-B_1", {"1"}}}},
        {"tag with a non-ASCII letter", "A\xC3\x84 1\n\xC3\x84 2\n", {}},
        {"tag with a high byte",
         "\xFF"
         "A 1\n",
         {}},
        {"duplicate tag replaces", "A 1 2\nA 3\n", {{"A", {"3"}}}},
        {"tags are case-sensitive", "a 1\nA 2\n", {{"A", {"2"}}, {"a", {"1"}}}},
        {"UTF-8 byte-order mark",
         "\xEF\xBB\xBF"
         "A 1\nB 2\n",
         {{"A", {"1"}}, {"B", {"2"}}}},
        {"byte-order mark only at the start",
         "A 1\n\xEF\xBB\xBF"
         "B 2\n",
         {{"A", {"1"}}}},
        {"NUL byte inside a value", std::string("A x\0y\n", 6), {{"A", {std::string("x\0y", 3)}}}},
    };
    for (const auto &c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the row's label tells which one
        // failed.
        EXPECT_EQ(entriesOf(parseText(c.text)), c.expected) << c.what;
    }
}

TEST(SetupFileParse, ParseReplacesTagsAlreadyInTheList) {
    ParameterList l;
    l.addParameter(Parameter("A", "old"));
    l.addParameter(Parameter("KEEP", "k"));
    std::istringstream is("A new\n");
    ASSERT_EQ(ParameterFileParser::parse(is, l), QOR_RES_OK);
    // KEEP survives, so parse merges into the list it is given and does not clear it first. A
    // caller who wants just the file's content has to pass an empty list.
    EXPECT_EQ(entriesOf(l), (Entries{{"A", {"new"}}, {"KEEP", {"k"}}}));
    EXPECT_TRUE(l.getParameter("A")->getInfo().empty());
}

TEST(SetupFileParse, TokensCarryTheCommentLast) {
    // The comment stays one token with its inner blanks, "// c d", whereas the text before it is
    // split at blanks. A hash glued to a value starts that token too: "a#b" becomes "a" and "#b".
    EXPECT_EQ(ParameterFileParser::getTokens("A 1 // c d"), (std::vector<std::string>{"A", "1", "// c d"}));
    EXPECT_EQ(ParameterFileParser::getTokens("A a#b"), (std::vector<std::string>{"A", "a", "#b"}));
    EXPECT_EQ(ParameterFileParser::getTokens(" \t"), std::vector<std::string>{});
    EXPECT_TRUE(ParameterFileParser::isComment("#x"));
    EXPECT_TRUE(ParameterFileParser::isComment("//"));
    EXPECT_FALSE(ParameterFileParser::isComment("/x"));
    EXPECT_FALSE(ParameterFileParser::isValidTag(""));
    // Digits, dash and underscore are allowed after the first character; the table above shows
    // that a tag may not begin with a digit or an underscore.
    EXPECT_TRUE(ParameterFileParser::isValidTag("z9-_"));
}

TEST(SetupFileParse, StreamFailingHalfWayKeepsWhatWasReadAndReportsIt) {
    // Two complete lines, then "C 3", where looking for the line feed runs into the throwing
    // underflow(). The same kind of unfinished line is accepted when the input ends normally, as
    // the "A 1" row of the table shows.
    FailingBuf buf("A 1\nB 2\nC 3");
    std::istream is(&buf);
    ParameterList l;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ParameterFileParser::parse(is, l), QOR_RES_IO_FAILED);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ISPC_FILEPARSER"), std::string::npos) << log;
    // The last line had no line feed when the stream broke, so it is not taken.
    EXPECT_EQ(entriesOf(l), (Entries{{"A", {"1"}}, {"B", {"2"}}}));
}

TEST(SetupFileParse, Files) {
    TempDir dir;
    const std::string empty = dir.file("empty.txt");
    std::ofstream(empty).close();
    const std::string some = dir.file("some.txt");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before parseFile reads it.
    std::ofstream(some) << "A 1\r\nB 2 3\n";

    ParameterList l = ParameterFileParser::parseFile(empty);
    // isValid() is what separates an empty file from a refused one, as both give a list of size 0.
    EXPECT_TRUE(l.isValid());
    EXPECT_EQ(l.size(), 0u);

    l = ParameterFileParser::parseFile(some);
    EXPECT_TRUE(l.isValid());
    EXPECT_EQ(entriesOf(l), (Entries{{"A", {"1"}}, {"B", {"2", "3"}}}));

    // What cannot be opened, is not a regular file or is far larger than any setup file is refused at once as a
    // file that does not open: a FIFO would block, /dev/zero would be read without end.
    const norva_test::HostileFiles hostile;
    std::vector<std::string> refused = {dir.path() + "/missing.txt"};
    for (const auto &h : hostile.entries()) {
        refused.push_back(h.path);
    }
    const std::string huge = dir.file("huge.txt");
    std::ofstream(huge).close();
    // One byte over 16 MiB, 16777217 in all. ASSERT matters here: if the resize failed, the file
    // would still be empty, and an empty file is accepted.
    ASSERT_EQ(truncate(huge.c_str(), (16 << 20) + 1), 0); // sparse: takes no room
    refused.push_back(huge);
    for (const std::string &bad : refused) {
        // The first call runs under a time limit, and ASSERT ends the test if it fails, so the
        // unguarded call below is not reached with a path that blocks.
        ASSERT_TRUE(norva_test::ReturnsTrueWithin(10, [&] { return !ParameterFileParser::parseFile(bad).isValid(); }))
            << bad;
        // gtest allows one stderr capture at a time, so each capture has to be fetched before the
        // next one starts.
        testing::internal::CaptureStderr();
        l = ParameterFileParser::parseFile(bad);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(l.isValid()) << bad;
        EXPECT_EQ(l.size(), 0u) << bad;
        // The line feed in the searched text makes sure the message ends with the complete path.
        EXPECT_NE(log.find("Failed to open file: " + bad + "\n"), std::string::npos) << log;
    }
}

namespace {

// The black-level group of the setup files, with its defaults, and one parameter outside it.
ParameterList blcList() {
    ParameterList l;
    Parameter sensor("BLC_SENSOR_BLACK", std::vector<std::string>{"127", "127", "127", "127"});
    sensor.setInfo("int[4] range=[-128,127]");
    Parameter sys("BLC_SYS_BLACK", "64");
    sys.setInfo("int range=[0,32767]");
    l.addParameter(sensor);
    l.addParameter(sys);
    l.addParameter(Parameter("OUT_ENC", "NV12"));
    // An empty string counts as no value at all: the warning about this parameter reports 0
    // values.
    l.addParameter(Parameter("EMPTY", ""));
    // Saved as a bare "HASH a#b", this would be read back as "a". The line must also hold "//" for
    // the value to survive.
    l.addParameter(Parameter("HASH", "a#b"));
    ParameterGroup g;
    g.header = "// Black Level Correction parameters";
    // BLC_MISSING is not in the list, so the grouped writer meets a member it cannot find. It
    // leaves no line in the output.
    g.parameters = {"BLC_SENSOR_BLACK", "BLC_SYS_BLACK", "BLC_MISSING"};
    l.addGroup("ModuleBLC", g);
    return l;
}

} // namespace

TEST(SetupFileWrite, PlainMatchesGoldenAndWarnsAboutEmptyParameters) {
    std::ostringstream os;
    testing::internal::CaptureStderr();
    // A skipped parameter does not fail the save: the result is still QOR_RES_OK, and the warning
    // on stderr is the sole sign of it.
    EXPECT_EQ(ParameterFileParser::save(blcList(), os), QOR_RES_OK);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(os.str(), readFile(dataFile("plain_golden.txt")));
    EXPECT_NE(log.find("Failed to save parameter 'EMPTY' which has 0 values\n"), std::string::npos) << log;
}

TEST(SetupFileWrite, GroupedMatchesGolden) {
    std::ostringstream os;
    EXPECT_EQ(ParameterFileParser::saveGrouped(blcList(), os, true), QOR_RES_OK);
    EXPECT_EQ(os.str(), readFile(dataFile("grouped_golden.txt")));

    std::ostringstream groupsOnly;
    ParameterFileParser::saveGrouped(blcList(), groupsOnly, false);
    // With false, OUT_ENC, EMPTY and HASH are left out because no group names them. The group is
    // its header, one line per member found, with the info after "//", and an empty line to close
    // it.
    EXPECT_EQ(groupsOnly.str(), "// Black Level Correction parameters\n"
                                "BLC_SENSOR_BLACK 127 127 127 127 // int[4] range=[-128,127]\n"
                                "BLC_SYS_BLACK 64 // int range=[0,32767]\n\n");
}

TEST(SetupFileWrite, GroupedEdgeCases) {
    ParameterList l;
    l.addParameter(Parameter("BARE", ""));
    ParameterGroup g;
    // The two writers differ on a parameter without values: plain save skips it with a warning,
    // the grouped one writes the tag. Reading that line back gives no parameter, as in the "tag
    // alone" row.
    g.parameters = {"BARE"};
    l.addGroup("G", g);
    std::ostringstream os;
    ParameterFileParser::saveGrouped(l, os, true);
    // Empty header, a member without value as its tag alone, no ungrouped parameter: one more empty line.
    EXPECT_EQ(os.str(), "\nBARE\n\n\n");
}

TEST(SetupFileWrite, LineBreaksCannotReachTheFile) {
    ParameterList l;
    // Written as it is, this value would start a second line that the parser reads as tag INJECTED
    // with value 2. The whole parameter is left out of the output.
    l.addParameter(Parameter("A", std::vector<std::string>{"1\nINJECTED 2"}));
    Parameter b("B", "1");
    // A line break in an info text costs less: it becomes a blank and the parameter is kept.
    b.setInfo("two\nlines");
    l.addParameter(b);
    std::ostringstream os;
    testing::internal::CaptureStderr();
    ParameterFileParser::save(l, os);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(os.str(), "B 1 // two lines\n");
}

TEST(SetupFileWrite, FileForms) {
    TempDir dir;
    const std::string out = dir.file("out.txt");
    ASSERT_EQ(ParameterFileParser::saveGrouped(blcList(), out, true), QOR_RES_OK);
    EXPECT_EQ(readFile(out), readFile(dataFile("grouped_golden.txt")));
    testing::internal::CaptureStderr();
    ASSERT_EQ(ParameterFileParser::save(blcList(), out), QOR_RES_OK); // truncates
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(out), readFile(dataFile("plain_golden.txt")));

    // A target that cannot be opened gives QOR_RES_FAILED; a write that fails after opening gives
    // QOR_RES_IO_FAILED, as below.
    EXPECT_EQ(ParameterFileParser::save(blcList(), dir.path() + "/no/such/dir"), QOR_RES_FAILED);
    EXPECT_EQ(ParameterFileParser::saveGrouped(blcList(), dir.path() + "/no/such/dir", true), QOR_RES_FAILED);
    // /dev/full opens normally and fails writes with "no space left". The check skips this part on
    // systems without the device.
    if (access("/dev/full", W_OK) == 0) {
        ParameterList big;
        for (int i = 0; i < 2000; i++)
            big.addParameter(Parameter("P" + std::to_string(i), "value"));
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParameterFileParser::save(big, "/dev/full"), QOR_RES_IO_FAILED);
        testing::internal::GetCapturedStderr();
    }
}

// Saving neither waits on a FIFO that nobody reads nor writes into a directory: both fail at once. A device takes
// what is written, as /dev/null does.
TEST(SetupFileWrite, WhatIsNotAFileIsRefusedAtOnce) {
    const norva_test::HostileFiles hostile;
    for (const auto &h : hostile.entries()) {
        if (h.kind == norva_test::HostileFiles::ENDLESS_DEVICE)
            continue;
        EXPECT_TRUE(norva_test::ReturnsTrueWithin(10, [&] {
            // The && means saveGrouped runs just when save has been refused as expected. The time
            // limit covers both calls.
            return ParameterFileParser::save(blcList(), h.path) == QOR_RES_FAILED &&
                   ParameterFileParser::saveGrouped(blcList(), h.path, true) == QOR_RES_FAILED;
        })) << h.what;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(ParameterFileParser::save(blcList(), "/dev/null"), QOR_RES_OK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ParameterFileParser::saveGrouped(blcList(), "/dev/null", true), QOR_RES_OK);
}

// Both setup-file writers meeting a full disk (see FullDiskFaults): an earlier file stays as it was, a save that
// succeeds replaces it.
TEST(SetupFileWrite, FailedSaveKeepsTheEarlierFile) {
    const norva_test::HostileFiles hostile;
    ParameterList big;
    for (int i = 0; i < 200; i++)
        big.addParameter(Parameter("P" + std::to_string(i), "value"));
    const struct {
        const char *what;
        // One signature for both writers, so the extra argument of saveGrouped is fixed in its
        // lambda and the loop can treat them alike.
        std::function<QOR_RESULT(const std::string &)> save;
    } writers[] = {
        {"save", [&](const std::string &f) { return ParameterFileParser::save(big, f); }},
        {"saveGrouped", [&](const std::string &f) { return ParameterFileParser::saveGrouped(big, f, true); }},
    };
    for (const auto &w : writers) {
        // Reduces a save to success or failure for the fault helper. The capture starts and ends
        // inside the lambda, so it can be called again and again.
        const auto save = [&](const char *path) {
            testing::internal::CaptureStderr();
            const bool saved = w.save(path) == QOR_RES_OK;
            testing::internal::GetCapturedStderr();
            return saved;
        };
        // An empty string is the passing result; any other text appears in the failure message
        // next to the writer's name.
        EXPECT_EQ(norva_test::FullDiskFaults(hostile.folder() + "/setup.txt", 1000, save), "") << w.what;
    }
}

TEST(SetupFileRoundTrip, ParseOfSaveGivesTheList) {
    // A fixed seed, and "%" instead of the library's distributions, whose results differ between
    // implementations, so a failing round can be repeated.
    std::mt19937 rng(42);
    const std::string tagFirst = "ABCXYZabcxyz";
    const std::string tagRest = "ABZaz09_-";
    const std::string valueChars = "0123456789abcXYZ.-+_#/=,;:!?()[]{}\"'";
    for (int round = 0; round < 200; round++) {
        ParameterList l;
        // 0 to 11 parameters, so the empty list is covered as well.
        const int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; i++) {
            // The first character comes from letters alone, because a tag starting with a digit,
            // dash or underscore would be dropped on reading and the lists would differ.
            std::string tag(1, tagFirst[rng() % tagFirst.size()]);
            for (unsigned k = rng() % 6; k > 0; k--)
                tag += tagRest[rng() % tagRest.size()];
            std::vector<std::string> values;
            // At least one value of at least one character: a parameter without values does not
            // survive the trip. That also makes value[0] below valid.
            for (unsigned v = 1 + rng() % 4; v > 0; v--) {
                std::string value;
                for (unsigned k = 1 + rng() % 6; k > 0; k--)
                    value += valueChars[rng() % valueChars.size()];
                // The format cannot carry a value that begins with "#" or holds "//".
                if (value[0] == '#' || value.find("//") != std::string::npos)
                    value = "x" + std::to_string(round);
                values.push_back(value);
            }
            Parameter p(tag, values);
            if (rng() % 2)
                p.setInfo("comment " + std::to_string(i));
            l.addParameter(p, true);
        }
        // Plain comes first because the grouped pass adds a group to the same list.
        for (bool grouped : {false, true}) {
            std::ostringstream os;
            if (grouped) {
                ParameterGroup g;
                g.header = "// group";
                // Groups the first parameter alone, so the others go through the ungrouped
                // section. For an empty list the group names a tag that does not exist.
                g.parameters = {l.size() ? l.begin()->first : "NONE"};
                l.addGroup("G", g);
                ParameterFileParser::saveGrouped(l, os, true);
            } else {
                ParameterFileParser::save(l, os);
            }
            const ParameterList back = parseText(os.str());
            // The saved list may have info texts and a group while the parsed one has neither, so
            // this holds only as long as list equality ignores both.
            EXPECT_EQ(back, l) << os.str();
            for (const auto &p : back)
                EXPECT_TRUE(p.second.getInfo().empty());
            // The header "// group" is an ordinary comment line to the parser, so grouping is lost
            // on reading.
            EXPECT_EQ(back.groupsBegin(), back.groupsEnd());
        }
    }
}
