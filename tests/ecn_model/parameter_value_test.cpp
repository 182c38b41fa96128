/*
 * Pins down how a ParameterValue stores one typed value: boolean, integer, double, text or
 * nothing. The constructor argument fixes the type, and only the matching accessor returns the
 * value; the others log a failed check and give false, 0, an empty text or nullptr. Short texts
 * live inside the object and longer ones on the heap, so the later tests take texts of both kinds
 * through reading, copying, assignment and self-assignment. Where a text is held is judged by
 * comparing its address with the object's own range.
 */
#include "oxel/ecn_model/parameter_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::ecn {
namespace {

// Whether the text of `value` is held inside the object itself rather than in a heap buffer.
bool HoldsTextInside(const ParameterValue& value) {
  // The text counts as inside if its address falls within the sizeof(value) bytes starting at the
  // object. Meant for string values: AsCString returns nullptr and logs a failed check for other
  // types.
  const auto* begin = reinterpret_cast<const char*>(&value);
  const char* text = value.AsCString();
  return text >= begin && text < begin + sizeof(value);
}

TEST(ParameterValue, EachValueCarriesItsTypeAndReadsBackUnchanged) {
  // Spans the whole test, so the last line can show that no read of a matching type logged
  // anything.
  testing::ScopedLogCapture capture;
  EXPECT_EQ(ParameterValue().GetParameterType(), ParameterType::kUnknown);

  EXPECT_EQ(ParameterValue(true).GetParameterType(), ParameterType::kBoolean);
  EXPECT_TRUE(ParameterValue(true).AsBoolean());
  EXPECT_FALSE(ParameterValue(false).AsBoolean());
  EXPECT_TRUE(ParameterValue(false).IsBoolean());

  for (const int64_t number : {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max()}) {
    const ParameterValue value(number);
    EXPECT_EQ(value.GetParameterType(), ParameterType::kInteger);
    EXPECT_TRUE(value.IsInteger());
    EXPECT_EQ(value.AsInteger(), number);
  }
  // A plain int must become an integer and not a boolean or a double.
  EXPECT_EQ(ParameterValue(7).AsInteger(), 7);
  // The full unsigned range has to survive widening to 64 bits; sign extension would turn this
  // value into -1.
  EXPECT_EQ(ParameterValue(std::numeric_limits<uint32_t>::max()).AsInteger(), 4294967295);

  // Exact comparison is right here because the value is only stored, not computed with. The
  // smallest denormal would read back as 0 if it were narrowed or flushed.
  for (const double number : {0.0, -1.25, 1e300, std::numeric_limits<double>::denorm_min()}) {
    const ParameterValue value(number);
    EXPECT_EQ(value.GetParameterType(), ParameterType::kDouble);
    EXPECT_TRUE(value.IsDouble());
    EXPECT_EQ(value.AsDouble(), number);
  }

  // A character pointer also converts to bool, so this shows that a literal ends up as text and
  // not as true.
  const ParameterValue text("EURUSD");
  EXPECT_EQ(text.GetParameterType(), ParameterType::kString);
  EXPECT_TRUE(text.IsString());
  EXPECT_EQ(text.AsString(), "EURUSD");
  EXPECT_STREQ(text.AsCString(), "EURUSD");
  EXPECT_EQ(ParameterValue(std::string("Markup")).AsString(), "Markup");
  EXPECT_TRUE(capture->Texts().empty());
}

TEST(ParameterValue, ReadingAnotherTypeFailsInsteadOfConverting) {
  struct Case {
    ParameterValue value;
    const char* name;
  };
  const Case cases[] = {
      {ParameterValue(), "unknown"},
      {ParameterValue(true), "boolean"},
      {ParameterValue(int64_t{1}), "integer"},
      {ParameterValue(1.0), "double"},
      {ParameterValue("1"), "string"},
  };
  for (const auto& c : cases) {
    // Opened anew for each value, so the counts below cover the reads of that value alone.
    testing::ScopedLogCapture capture;
    const std::string name = c.name;
    if (!c.value.IsBoolean()) {
      EXPECT_FALSE(c.value.AsBoolean()) << name;
      EXPECT_EQ(capture->Count("checks failed ['!IsBoolean()']"), 1u) << name;
    }
    if (!c.value.IsInteger()) {
      EXPECT_EQ(c.value.AsInteger(), 0) << name;
      EXPECT_EQ(capture->Count("checks failed ['!IsInteger()']"), 1u) << name;
    }
    if (!c.value.IsDouble()) {
      EXPECT_EQ(c.value.AsDouble(), 0.0) << name;
      EXPECT_EQ(capture->Count("checks failed ['!IsDouble()']"), 1u) << name;
    }
    if (!c.value.IsString()) {
      EXPECT_EQ(c.value.AsString(), "") << name;
      EXPECT_EQ(c.value.AsCString(), nullptr) << name;
      // Two, because AsString and AsCString share this check and both were called.
      EXPECT_EQ(capture->Count("checks failed ['!IsString()']"), 2u) << name;
    }
    // One check line per failed read, nothing else: the unknown value fails all five accessors.
    const size_t failed_reads = c.value.IsString() ? 3 : c.value.GetParameterType() == ParameterType::kUnknown ? 5 : 4;
    // A text fails the boolean, integer and double reads, making 3. A boolean fails integer,
    // double and both text reads, making 4, and the same goes for the two number types.
    EXPECT_EQ(capture->Texts().size(), failed_reads) << name;
  }
}

TEST(ParameterValue, TextsUpToTheStaticBufferStayInsideTheObject) {
  const std::string longest_inside(ParameterValue::kMaxStaticLength, 'a');
  // Ties the constant to a number: 991 characters and their zero byte take 992 bytes. One
  // character more, as tested below, moves the text to the heap.
  ASSERT_EQ(longest_inside.size(), 991u);
  const ParameterValue inside(longest_inside);
  EXPECT_TRUE(HoldsTextInside(inside));
  EXPECT_EQ(inside.AsString(), longest_inside);
  EXPECT_EQ(inside.AsCString()[991], '\0');

  const std::string shortest_outside(992, 'b');
  const ParameterValue outside(shortest_outside);
  EXPECT_FALSE(HoldsTextInside(outside));
  EXPECT_EQ(outside.AsString(), shortest_outside);
  EXPECT_EQ(outside.AsCString()[992], '\0');
}

TEST(ParameterValue, EmptyTextIsAValidText) {
  testing::ScopedLogCapture capture;
  const ParameterValue empty("");
  EXPECT_TRUE(empty.IsString());
  EXPECT_EQ(empty.AsString(), "");
  // AsString gives an empty text for a failed read too, so a pointer that isn't null is what tells
  // a stored empty text from a missing one.
  ASSERT_NE(empty.AsCString(), nullptr);
  EXPECT_EQ(empty.AsCString()[0], '\0');
  // A default string_view has a null data pointer but length 0, and counts as empty text, unlike
  // the null character pointer that is refused.
  EXPECT_EQ(ParameterValue(std::string_view()).AsString(), "");
  EXPECT_TRUE(capture->Texts().empty());
}

TEST(ParameterValue, TextReadsStopAtTheFirstZeroByte) {
  // One length fits inside the object and the other needs the heap. In both, the zero at index 2
  // ends the text after "xx", whatever length was passed in.
  for (const size_t length : {size_t{5}, size_t{2000}}) {
    std::string text(length, 'x');
    text[2] = '\0';
    const ParameterValue value(text);
    EXPECT_EQ(value.AsString(), "xx") << length;
    EXPECT_STREQ(value.AsCString(), "xx") << length;
  }
}

TEST(ParameterValue, MissingTextIsRefused) {
  testing::ScopedLogCapture capture;
  const char* missing = nullptr;
  // A null pointer leaves the value without a type and logs the failed condition instead of
  // reading through the pointer.
  const ParameterValue value(missing);
  EXPECT_EQ(value.GetParameterType(), ParameterType::kUnknown);
  EXPECT_TRUE(capture->Contains("checks failed ['!text']"));
}

TEST(ParameterValue, CopiesAreIndependentOfTheirSource) {
  const std::string long_text(5000, 'L');
  const std::vector<ParameterValue> sources = {
      ParameterValue(), ParameterValue(true), ParameterValue(int64_t{-42}), ParameterValue(2.5),
      ParameterValue("short"), ParameterValue(long_text),
  };
  for (const auto& source : sources) {
    // Allocated separately so that it can be destroyed before its copies are read.
    auto* original = new ParameterValue(source);
    const ParameterValue constructed(*original);
    // Starts as an integer, so for most sources the assignment has to change the type as well as
    // the value.
    ParameterValue assigned(int64_t{1});
    assigned = *original;
    // Worked out before the delete, since original can't be examined after it.
    const bool long_one = original->IsString() && !HoldsTextInside(*original);
    if (long_one) {
      // Each copy owns its own buffer.
      EXPECT_NE(constructed.AsCString(), original->AsCString());
      EXPECT_NE(assigned.AsCString(), original->AsCString());
    }
    // Had a copy shared the heap buffer, the reads below would touch freed memory.
    delete original;  // the copies must not lean on it
    // The cast gives both list entries the same pointer type, without which the list's type can't
    // be deduced.
    for (const ParameterValue* copy : {&constructed, static_cast<const ParameterValue*>(&assigned)}) {
      ASSERT_EQ(copy->GetParameterType(), source.GetParameterType());
      switch (source.GetParameterType()) {
        case ParameterType::kBoolean: EXPECT_EQ(copy->AsBoolean(), source.AsBoolean()); break;
        case ParameterType::kInteger: EXPECT_EQ(copy->AsInteger(), source.AsInteger()); break;
        case ParameterType::kDouble: EXPECT_EQ(copy->AsDouble(), source.AsDouble()); break;
        case ParameterType::kString:
          EXPECT_EQ(copy->AsString(), source.AsString());
          EXPECT_EQ(HoldsTextInside(*copy), !long_one);
          break;
        case ParameterType::kUnknown: break;
      }
    }
  }
}

TEST(ParameterValue, AssignmentMovesTextsBetweenTheObjectAndTheHeap) {
  const std::string long_text(3000, 'L');
  ParameterValue value{std::string_view(long_text)};
  ASSERT_FALSE(HoldsTextInside(value));

  value = ParameterValue("short");  // frees the heap buffer (ASan reports a leak otherwise)
  EXPECT_TRUE(HoldsTextInside(value));
  EXPECT_EQ(value.AsString(), "short");

  value = ParameterValue(long_text);
  EXPECT_FALSE(HoldsTextInside(value));
  EXPECT_EQ(value.AsString(), long_text);

  // Heap text replaced by a shorter heap text: the result has exactly 1500 characters, with
  // nothing left of the 3000 before it.
  value = ParameterValue(std::string(1500, 'M'));
  EXPECT_EQ(value.AsString(), std::string(1500, 'M'));

  // Leaves the heap text behind for a type that needs no buffer.
  value = ParameterValue(int64_t{9});
  EXPECT_EQ(value.AsInteger(), 9);
}

TEST(ParameterValue, SelfAssignmentKeepsTheValue) {
  const std::string long_text(2000, 'S');
  // The long text is the delicate case: an assignment that freed its own buffer before copying
  // would then read from freed memory.
  for (const auto& text : {std::string("short"), long_text}) {
    ParameterValue value(text);
    // Going through a reference assigns the object to itself without the compiler warning about
    // it.
    auto& alias = value;
    value = alias;
    EXPECT_EQ(value.AsString(), text);
  }
  ParameterValue number(int64_t{5});
  auto& alias = number;
  number = alias;
  EXPECT_EQ(number.AsInteger(), 5);
}

}  // namespace
}  // namespace oxel::ecn
