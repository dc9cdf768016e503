/*
 * Checks that Sha256Stream can report its hex digest midway without ending the stream, that empty
 * updates change nothing, and that pieces hash like the whole text, plus the standard "abc"
 * vector.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace orvak {
namespace {

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  const std::string text = "a download that arrives in pieces of any size";
  Sha256Stream stream;
  EXPECT_EQ(stream.Hex(), Sha256Hex(""));
  stream.Update(text.substr(0, 7));
  EXPECT_EQ(stream.Hex(), Sha256Hex(text.substr(0, 7)));  // read midway, and on from there
  stream.Update("");
  stream.Update(text.substr(7));
  EXPECT_EQ(stream.Hex(), Sha256Hex(text));
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvak
