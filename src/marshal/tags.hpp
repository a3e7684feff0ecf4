/*
 * Gives one vocabulary to both directions of the codec, so a number changed here changes the byte
 * format itself and existing streams no longer decode. The enum is unscoped with a one-byte base,
 * which lets the writer put an enumerator straight into its output as a byte. A tag is taken apart
 * with the masks at the end, and the type number left over can then be turned into a name.
 */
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
  // In the stream each pair's value comes before its key, the reverse of the order in the tree.
  kDict = 0x16,
  kInstance = 0x17,
  kCallback = 0x19,
  kPickle = 0x1A,
  kReference = 0x1B,
  // The four bytes after this tag hold an Adler-32 sum of everything that follows them.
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
  // Ends a run of unknown length: a reduce record has two, one after its list items and one after
  // its dict items, even when both are empty.
  kMark = 0x2D,
  kUtf8 = 0x2E,
  kLong = 0x2F,
};

// The name of a type number as messages show it; "UNKNOWN" for the numbers
// without one.
constexpr const char* type_name(std::uint8_t type) {
  // Expects a masked number: 0x15 gives "LIST", but 0x55, the same type with the shared flag set,
  // matches no case.
  switch (static_cast<Type>(type)) {
    case kNone:
      return "NONE";
    case kGlobal:
      return "GLOBAL";
    case kInt64:
      return "INT64";
    case kInt32:
      return "INT32";
    case kInt16:
      return "INT16";
    case kInt8:
      return "INT8";
    case kIntMinus1:
      return "INT_N1";
    case kInt0:
      return "INT_0";
    case kInt1:
      return "INT_1";
    case kFloat:
      return "FLOAT";
    case kFloat0:
      return "FLOAT_0";
    case kComplex:
      return "COMPLEX";
    case kStr:
      return "STR";
    case kStrEmpty:
      return "STR_EMPTY";
    case kStrChar:
      return "STR_CHAR";
    case kStrShort:
      return "STR_SHORT";
    case kStrTable:
      return "STR_TABLE";
    case kUnicode:
      return "UNICODE";
    case kBuffer:
      return "BUFFER";
    case kTuple:
      return "TUPLE";
    case kList:
      return "LIST";
    case kDict:
      return "DICT";
    case kInstance:
      return "INSTANCE";
    case kCallback:
      return "CALLBACK";
    case kPickle:
      return "PICKLE";
    case kReference:
      return "REFERENCE";
    case kCrcCheck:
      return "CRC_CHECK";
    case kTrue:
      return "TRUE";
    case kFalse:
      return "FALSE";
    case kPickler:
      return "PICKLER";
    case kReduce:
      return "REDUCE";
    case kNewObj:
      return "NEWOBJ";
    case kTuple0:
      return "TUPLE0";
    case kTuple1:
      return "TUPLE1";
    case kList0:
      return "LIST0";
    case kList1:
      return "LIST1";
    case kUnicode0:
      return "UNICODE_0";
    case kUnicode1:
      return "UNICODE_1";
    case kDbRow:
      return "DBROW";
    case kWStream:
      return "WSTREAM";
    case kTuple2:
      return "TUPLE2";
    case kMark:
      return "MARK";
    case kUtf8:
      return "UTF8";
    case kLong:
      return "LONG";
  }
  return "UNKNOWN";
}

constexpr std::uint8_t kTypeMask = 0x3F;
// For tag 0x55, 0x55 & 0x3F is 0x15 (kList) and 0x55 & 0x40 is nonzero.
constexpr std::uint8_t kSharedFlag = 0x40;

}  // namespace qpf::marshal::tags
