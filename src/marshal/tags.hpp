#pragma once

// The type numbers of the marshal stream's tag bytes (tag & 0x3F) and the
// tag's flag bits, shared by the reader and the writer.

#include <cstdint>

namespace qpf::marshal::tags {

// Type numbers (tag & 0x3F).
enum Type : std::uint8_t {
  kNone = 0x01,
  kGlobal = 0x02,
  kInt64 = 0x03,
  kInt32 = 0x04,
  kInt16 = 0x05,
  kInt8 = 0x06,
  kIntMinus1 = 0x07,
  kInt0 = 0x08,
  kInt1 = 0x09,
  kFloat = 0x0A,
  kFloat0 = 0x0B,
  kComplex = 0x0C,
  kStr = 0x0D,
  kStrEmpty = 0x0E,
  kStrChar = 0x0F,
  kStrShort = 0x10,
  kStrTable = 0x11,
  kUnicode = 0x12,
  kBuffer = 0x13,
  kTuple = 0x14,
  kList = 0x15,
  kDict = 0x16,
  kInstance = 0x17,
  kCallback = 0x19,
  kPickle = 0x1A,
  kReference = 0x1B,
  kCrcCheck = 0x1C,
  kTrue = 0x1F,
  kFalse = 0x20,
  kPickler = 0x21,
  kReduce = 0x22,
  kNewObj = 0x23,
  kTuple0 = 0x24,
  kTuple1 = 0x25,
  kList0 = 0x26,
  kList1 = 0x27,
  kUnicode0 = 0x28,
  kUnicode1 = 0x29,
  kDbRow = 0x2A,
  kWStream = 0x2B,
  kTuple2 = 0x2C,
  kMark = 0x2D,
  kUtf8 = 0x2E,
  kLong = 0x2F,
};

constexpr std::uint8_t kTypeMask = 0x3F;
constexpr std::uint8_t kSharedFlag = 0x40;

}  // namespace qpf::marshal::tags
