/*
 * Checks the CSV writer against fixed lines and against two readers, Python's csv module and
 * ParseCsvLineToStrings. The round-trip tests share RandomColumns, write each set of columns as a
 * line, read it back and compare. An empty line needs its own branch in both, because one empty
 * column and no columns are written alike.
 */
#include "strings/join.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "orbin/testing/embedded_python.h"
#include "pybind11/stl.h"
#include "strings/split.h"

namespace {

namespace py = pybind11;

TEST(FormatCsvLineTest, QuotesColumnsThatNeedIt) {
  EXPECT_EQ(FormatCsvLine({"a", "b,c", "say \"hi\"", " x", ""}), "a,\"b,c\",\"say \"\"hi\"\"\",\" x\",");
  EXPECT_EQ(FormatCsvLine({}), "");
  EXPECT_EQ(FormatCsvLine({""}), "");
  EXPECT_EQ(FormatCsvLine({"x\t"}), "\"x\t\"");
  EXPECT_EQ(FormatCsvLine({"a b"}), "a b");
  std::string line;
  // With ';' as the delimiter a comma is an ordinary character, so only the first column is
  // quoted.
  FormatCsvLineWithDelimiter({"a;b", "a,b"}, ';', &line);
  EXPECT_EQ(line, "\"a;b\";a,b");
  // The output must be empty on entry, or the next call would be fatal.
  line.clear();
  FormatCsvLine({"1", "2"}, &line);
  EXPECT_EQ(line, "1,2");
}

// A quoted column keeps every byte, those after a NUL too.
TEST(FormatCsvLineTest, QuotedColumnsKeepBytesAfterANul) {
  // The explicit lengths keep the bytes after the NUL: four go in, and two outer quotes plus one
  // doubled quote make seven.
  EXPECT_EQ(FormatCsvLine({std::string("a\0\"b", 4)}), std::string("\"a\0\"\"b\"", 7));
}

TEST(FormatCsvLineDeathTest, RequiresAnEmptyOutput) {
  std::string line = "x";
  EXPECT_DEATH(FormatCsvLine({"a"}, &line), "Check failed: output->empty\\(\\) ");
  EXPECT_DEATH(FormatCsvLine({"a"}, nullptr), "Check failed: output ");
}

std::vector<std::string> RandomColumns(std::mt19937* random) {
  // Holds both tested delimiters, the quote, white space and a two-byte UTF-8 character whose
  // bytes are drawn separately, so columns need not be valid UTF-8.
  static const std::string kAlphabet = "ab ,\"\t;\xc3\xa9";
  // Gives one to five columns of zero to five bytes each, so empty columns occur too.
  std::vector<std::string> columns(1 + (*random)() % 5);
  for (std::string& column : columns) {
    const size_t length = (*random)() % 6;
    for (size_t i = 0; i < length; ++i) column.push_back(kAlphabet[(*random)() % kAlphabet.size()]);
  }
  return columns;
}

// Python's csv module reads every line written here back into the columns.
TEST(FormatCsvLineTest, PythonCsvReadsTheColumnsBack) {
  // Declared before the Python objects so that it is destroyed after them.
  orbin::testing::EmbeddedPython python;
  const py::module_ csv = py::module_::import("csv");
  const py::object reader = csv.attr("reader");
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(17);
  for (int round = 0; round < 3000; ++round) {
    const std::vector<std::string> columns = RandomColumns(&random);
    for (const char delimiter : {',', ';'}) {
      std::string line;
      FormatCsvLineWithDelimiter(columns, delimiter, &line);
      py::list lines;
      // Latin-1 maps each byte to one character and back, so even a lone \xc3 survives the trip
      // through Python text.
      lines.append(py::bytes(line).attr("decode")("latin-1"));
      const py::list rows = py::list(reader(lines, py::arg("delimiter") = std::string(1, delimiter)));
      ASSERT_EQ(rows.size(), 1u) << line;
      std::vector<std::string> read_back;
      for (const py::handle field : rows[0]) {
        read_back.push_back(field.attr("encode")("latin-1").cast<std::string>());
      }
      // One empty column is written as an empty line, which reads as no row
      // content at all.
      if (columns.size() == 1 && columns[0].empty()) {
        ASSERT_TRUE(read_back.empty());
        continue;
      }
      ASSERT_EQ(read_back, columns) << line;
    }
  }
}

// Columns without surrounding white space come back from our own reader.
TEST(FormatCsvLineTest, ParseCsvLineReadsTheColumnsBack) {
  std::mt19937 random(17);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> columns = RandomColumns(&random);
    // The trimming may leave a column empty, which the writer and the comparison below still
    // cover.
    for (std::string& column : columns) {
      while (!column.empty() && (column.back() == ' ' || column.back() == '\t')) column.pop_back();
      while (!column.empty() && (column[0] == ' ' || column[0] == '\t')) column.erase(0, 1);
    }
    const std::string line = FormatCsvLine(columns);
    std::vector<std::string> read_back;
    ParseCsvLineToStrings(line, ',', &read_back);
    if (line.empty()) {
      ASSERT_TRUE(read_back.empty());
      continue;
    }
    ASSERT_EQ(read_back, columns) << line;
  }
}

}  // namespace
