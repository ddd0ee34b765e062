// Record layouts of the plugin interface against the i386 contract: size, and offset and width
// of every field. Records with pointers are checked on 32-bit builds only.
#include "plugins/plugin_abi.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace {

// One field of a record: its offset and width as this build compiles them, next to the i386 values
// they must equal.
struct Field {
    const char* name;
    std::size_t offset; // as compiled
    std::size_t width;
    // The i386 pair also serves alone to check that the table lists every field: each field must
    // start where the previous one ends.
    std::size_t i386Offset;
    std::size_t i386Width;
};

// hasPointers chooses the test. Records with pointers can match i386 only where pointers are 4
// bytes wide.
struct Record {
    const char* name;
    std::size_t size;
    std::size_t i386Size;
    bool hasPointers;
    std::vector<Field> fields; // every field, in declaration order
};

Field MakeField(const char* name, std::size_t offset, std::size_t width, std::size_t i386Offset,
                std::size_t i386Width)
{
    return {name, offset, width, i386Offset, i386Width};
}

Record MakeLayout(const char* name, std::size_t size, std::size_t i386Size, bool hasPointers,
                  std::vector<Field> fields)
{
    return {name, size, i386Size, hasPointers, std::move(fields)};
}

// The record as compiled next to its i386 size and the i386 offset and width of each field.
#define FIELD(record, field, offset, width)                                                        \
    MakeField(#field, offsetof(record, field), sizeof(record::field), offset, width)
// RECORD takes its fields as variadic arguments, so the commas between FIELD calls stay inside one
// braced list.
#define RECORD(record, size, hasPointers, ...)                                                     \
    MakeLayout(#record, sizeof(record), size, hasPointers, {__VA_ARGS__})

const std::vector<Record>& Records()
{
    // Built once, on first use. Each record lists every field in order, reserved ones included,
    // because ExpectI386Layout requires the fields to tile the record. Example, _EventParmsOut:
    // size 0 to 4, version 4 to 8, result 8 to 12, total 12.
    static const std::vector<Record> records = {
        RECORD(_EventParmsIn, 184, true, FIELD(_EventParmsIn, size, 0, 4),
               FIELD(_EventParmsIn, version, 4, 4), FIELD(_EventParmsIn, dataLength, 8, 4),
               FIELD(_EventParmsIn, data, 12, 4), FIELD(_EventParmsIn, sourceId, 16, 4),
               FIELD(_EventParmsIn, requestId, 20, 4), FIELD(_EventParmsIn, eventClass, 24, 4),
               FIELD(_EventParmsIn, dataType, 28, 4), FIELD(_EventParmsIn, reserved1, 32, 8),
               FIELD(_EventParmsIn, level, 40, 4), FIELD(_EventParmsIn, reserved2, 44, 6),
               FIELD(_EventParmsIn, syncPoint, 50, 1), FIELD(_EventParmsIn, reserved3, 51, 133)),
        RECORD(_EventParmsOut, 12, false, FIELD(_EventParmsOut, size, 0, 4),
               FIELD(_EventParmsOut, version, 4, 4), FIELD(_EventParmsOut, result, 8, 4)),
        RECORD(_LoadParmsIn, 16, true, FIELD(_LoadParmsIn, size, 0, 4),
               FIELD(_LoadParmsIn, version, 4, 4), FIELD(_LoadParmsIn, context, 8, 4),
               FIELD(_LoadParmsIn, eventEntry, 12, 4)),
        RECORD(_LoadParmsOut, 64, false, FIELD(_LoadParmsOut, size, 0, 4),
               FIELD(_LoadParmsOut, version, 4, 4), FIELD(_LoadParmsOut, id, 8, 4),
               FIELD(_LoadParmsOut, eventMasks, 12, 36), FIELD(_LoadParmsOut, reserved1, 48, 4),
               FIELD(_LoadParmsOut, workerThread, 52, 1), FIELD(_LoadParmsOut, reserved2, 53, 1),
               FIELD(_LoadParmsOut, asyncReader, 54, 1), FIELD(_LoadParmsOut, acceptsWrite, 55, 1),
               FIELD(_LoadParmsOut, reserved3, 56, 4), FIELD(_LoadParmsOut, error, 60, 4)),
        RECORD(_UnloadParmsIn, 8, false, FIELD(_UnloadParmsIn, size, 0, 4),
               FIELD(_UnloadParmsIn, version, 4, 4)),
        RECORD(_UnloadParmsOut, 12, false, FIELD(_UnloadParmsOut, size, 0, 4),
               FIELD(_UnloadParmsOut, version, 4, 4), FIELD(_UnloadParmsOut, error, 8, 4)),
        RECORD(_OpenParmsIn, 20, false, FIELD(_OpenParmsIn, size, 0, 4),
               FIELD(_OpenParmsIn, version, 4, 4), FIELD(_OpenParmsIn, reserved, 8, 12)),
        RECORD(_OpenParmsOut, 16, false, FIELD(_OpenParmsOut, size, 0, 4),
               FIELD(_OpenParmsOut, version, 4, 4), FIELD(_OpenParmsOut, reserved, 8, 8)),
        RECORD(_CloseParmsIn, 12, false, FIELD(_CloseParmsIn, size, 0, 4),
               FIELD(_CloseParmsIn, version, 4, 4), FIELD(_CloseParmsIn, reserved, 8, 4)),
        RECORD(_CloseParmsOut, 12, false, FIELD(_CloseParmsOut, size, 0, 4),
               FIELD(_CloseParmsOut, version, 4, 4), FIELD(_CloseParmsOut, error, 8, 4)),
        RECORD(_ReadParmsIn, 28, true, FIELD(_ReadParmsIn, size, 0, 4),
               FIELD(_ReadParmsIn, version, 4, 4), FIELD(_ReadParmsIn, reserved1, 8, 4),
               FIELD(_ReadParmsIn, async, 12, 1), FIELD(_ReadParmsIn, reserved2, 13, 3),
               FIELD(_ReadParmsIn, dataLength, 16, 4), FIELD(_ReadParmsIn, data, 20, 4),
               FIELD(_ReadParmsIn, requestId, 24, 4)),
        RECORD(_ReadParmsOut, 20, false, FIELD(_ReadParmsOut, size, 0, 4),
               FIELD(_ReadParmsOut, version, 4, 4), FIELD(_ReadParmsOut, reserved, 8, 12)),
        RECORD(_WriteParmsIn, 192, true, FIELD(_WriteParmsIn, size, 0, 4),
               FIELD(_WriteParmsIn, version, 4, 4), FIELD(_WriteParmsIn, reserved1, 8, 4),
               FIELD(_WriteParmsIn, async, 12, 1), FIELD(_WriteParmsIn, reserved2, 13, 3),
               FIELD(_WriteParmsIn, dataLength, 16, 4), FIELD(_WriteParmsIn, data, 20, 4),
               FIELD(_WriteParmsIn, sourceId, 24, 4), FIELD(_WriteParmsIn, requestId, 28, 4),
               FIELD(_WriteParmsIn, eventClass, 32, 4), FIELD(_WriteParmsIn, dataType, 36, 4),
               FIELD(_WriteParmsIn, reserved3, 40, 8), FIELD(_WriteParmsIn, level, 48, 4),
               FIELD(_WriteParmsIn, reserved4, 52, 6), FIELD(_WriteParmsIn, syncPoint, 58, 1),
               FIELD(_WriteParmsIn, reserved5, 59, 133)),
        RECORD(_WriteParmsOut, 24, false, FIELD(_WriteParmsOut, size, 0, 4),
               FIELD(_WriteParmsOut, version, 4, 4), FIELD(_WriteParmsOut, reserved, 8, 8),
               FIELD(_WriteParmsOut, error, 16, 4), FIELD(_WriteParmsOut, retain, 20, 4)),
        RECORD(_BufferParms, 16, true, FIELD(_BufferParms, size, 0, 4),
               FIELD(_BufferParms, version, 4, 4), FIELD(_BufferParms, dataLength, 8, 4),
               FIELD(_BufferParms, data, 12, 4)),
        RECORD(_IoctlParmsIn, 28, true, FIELD(_IoctlParmsIn, size, 0, 4),
               FIELD(_IoctlParmsIn, version, 4, 4), FIELD(_IoctlParmsIn, command, 8, 4),
               FIELD(_IoctlParmsIn, buffer, 12, 16)),
        RECORD(_IoctlParmsOut, 28, false, FIELD(_IoctlParmsOut, size, 0, 4),
               FIELD(_IoctlParmsOut, version, 4, 4), FIELD(_IoctlParmsOut, command, 8, 4),
               FIELD(_IoctlParmsOut, error, 12, 4), FIELD(_IoctlParmsOut, retain, 16, 4),
               FIELD(_IoctlParmsOut, bufferSize, 20, 4),
               FIELD(_IoctlParmsOut, bufferVersion, 24, 4)),
    };
    // Returns a reference to the static table, so every test reads the same vector without copying
    // it.
    return records;
}

#undef FIELD
#undef RECORD

// Checks each record three ways: the compiled size equals the i386 size, each compiled offset and
// width equal the i386 ones, and the i386 fields run from 0 to the i386 size with no gap or
// overlap.
void ExpectI386Layout(const Record& record)
{
    // The record trace and the field trace stack, so a failure message names both the record and
    // the field.
    SCOPED_TRACE(record.name);
    EXPECT_EQ(record.size, record.i386Size) << "size";
    // end is where the previous field stops. A field that starts anywhere else means a field is
    // missing from the table, or two fields overlap.
    std::size_t end = 0;
    for (const Field& field : record.fields) {
        SCOPED_TRACE(field.name);
        EXPECT_EQ(field.offset, field.i386Offset) << "offset";
        EXPECT_EQ(field.width, field.i386Width) << "width";
        // The table leaves no field out: each starts where the one before ends.
        EXPECT_EQ(field.i386Offset, end) << "gap in the table";
        end = field.i386Offset + field.i386Width;
    }
    // After the loop, end is where the last field stops, and it must equal the size. Any trailing
    // padding would therefore have to be listed as a field.
    EXPECT_EQ(end, record.i386Size) << "the fields do not fill the record";
}

// Pointer-free records must match i386 in every build, 64-bit ones included.
TEST(AbiLayout, PointerFreeRecordsMatchI386)
{
    for (const Record& record : Records()) {
        if (!record.hasPointers) {
            ExpectI386Layout(record);
        }
    }
}

TEST(AbiLayout, RecordsWithPointersMatchI386)
{
    // On 64-bit targets pointers take 8 bytes, so these records cannot match the i386 table. The
    // test is skipped there rather than failed.
    if (sizeof(void*) != 4) {
        GTEST_SKIP() << "pointer widths differ from i386; checked by the 32-bit build";
    }
    for (const Record& record : Records()) {
        if (record.hasPointers) {
            ExpectI386Layout(record);
        }
    }
}

TEST(AbiLayout, WriteCarriesTheEventBodyUnchanged)
{
    // From dataLength on, the Write record is the event record on every target.
    EXPECT_EQ(sizeof(_WriteParmsIn) - offsetof(_WriteParmsIn, dataLength),
              sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength));
    // shift is how far the event body moves inside the Write record. By the i386 table it is 16
    // minus 8, which is 8, so data at 12 in the event sits at 20 in the Write record.
    const std::size_t shift =
        offsetof(_WriteParmsIn, dataLength) - offsetof(_EventParmsIn, dataLength);
    // Every field checked here moves by the same shift, so copying the event from dataLength on
    // puts each field where Write expects it.
    EXPECT_EQ(offsetof(_WriteParmsIn, data), offsetof(_EventParmsIn, data) + shift);
    EXPECT_EQ(offsetof(_WriteParmsIn, sourceId), offsetof(_EventParmsIn, sourceId) + shift);
    EXPECT_EQ(offsetof(_WriteParmsIn, requestId), offsetof(_EventParmsIn, requestId) + shift);
    EXPECT_EQ(offsetof(_WriteParmsIn, eventClass), offsetof(_EventParmsIn, eventClass) + shift);
    EXPECT_EQ(offsetof(_WriteParmsIn, dataType), offsetof(_EventParmsIn, dataType) + shift);
    EXPECT_EQ(offsetof(_WriteParmsIn, level), offsetof(_EventParmsIn, level) + shift);
    EXPECT_EQ(offsetof(_WriteParmsIn, syncPoint), offsetof(_EventParmsIn, syncPoint) + shift);
}

} // namespace
