// Fax code texts, progress names, and the code <-> exception mapping.
#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <typeinfo>

#include "fax/format/faxcodes.h"

using namespace kv::fax;

// Pins what a fax code turns into: a text, a progress name, an exception class, and a code again
// when an exception or an errno value is mapped back. The tests share no state and call the
// conversion functions directly, so they can run in any order. Raising and reading back are
// checked against each other through the raises helper, which demands the exact class and an
// unchanged code.
TEST(FaxCodes, Texts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "OK"},
        {-8064, "Called fax number was busy"},
        {8064, "Called fax number was busy"},
        {-6005, "Cancel requested"},
        {-8001, "File is not an APF file"},
        {-2, "File not found"},
        {-101, "Disk is full"},
        {-160, "Device write error"},
        {4802, "Dialing"},
        {4830, "Switching modes"},
    };
    for (const auto& c : cases) EXPECT_EQ(LookupErrorText(c.code), c.text) << c.code;
    // A number the table lacks falls back to the system's text, never an empty one.
    EXPECT_FALSE(LookupErrorText(9001).empty());
    // INT32_MIN has no positive counterpart in 32 bits, so a lookup that treats 8064 and -8064
    // alike cannot simply negate it.
    EXPECT_FALSE(LookupErrorText(INT32_MIN).empty());
}

TEST(FaxCodes, ProgressNames) {
    EXPECT_EQ(FaxProgressName(4801), "fpInitModem");
    EXPECT_EQ(FaxProgressName(4828), "fpGotHangup");
    EXPECT_EQ(FaxProgressName(4843), "fpFinished");
    // A text does not imply a name: 4830 reads "Switching modes" in the text test, yet it is
    // unnamed here.
    for (int unnamed : {4830, 4844, 4851, 4858, 0}) {
        EXPECT_EQ(FaxProgressName(unnamed), "Unenumerated=" + std::to_string(unnamed));
    }
}

namespace {
// A catch by reference also accepts classes derived from E, so typeid compares the dynamic type as
// well. The result is false when nothing is thrown, when an unrelated type arrives, or when a
// subclass of E arrives.
template <class E>
bool raises(int code) {
    try {
        RaiseOnErrorCode(code);
    } catch (const E& e) {
        return typeid(e) == typeid(E) && e.ErrorCode() == code;
    } catch (...) {
        return false;
    }
    return false;
}
}  // namespace

TEST(FaxCodes, RaiseOnErrorCodeChoosesTheClassAndKeepsTheCode) {
    EXPECT_TRUE(raises<EInOutError>(-5));
    EXPECT_TRUE(raises<EInOutError>(-162));
    EXPECT_TRUE(raises<EOutOfMemory>(-8));
    EXPECT_TRUE(raises<EBadArgument>(-1002));
    EXPECT_TRUE(raises<EPortNotAssigned>(-1005));
    EXPECT_TRUE(raises<EOutputBufferTooSmall>(-3006));
    EXPECT_TRUE(raises<EProtocol>(-6006));
    EXPECT_TRUE(raises<EInternal>(-7003));
    EXPECT_TRUE(raises<EFaxBadFormat>(-8001));
    EXPECT_TRUE(raises<EInvalidPageNumber>(-8053));
    EXPECT_TRUE(raises<EFaxBadMachine>(-8060));
    EXPECT_TRUE(raises<EFaxPageError>(-8070));
    EXPECT_TRUE(raises<EOpenComm>(-2005));
    EXPECT_TRUE(raises<ETapi>(-13900));
    // Unlisted codes raise the base class, still carrying the real code and its text.
    for (int code : {-6005, -5001, -6010, -6011, -8074, -12345}) {
        EXPECT_TRUE(raises<EAPDException>(code)) << code;
    }
    // The loop above has already shown that -6005 throws, so this block only inspects the caught
    // object.
    try {
        RaiseOnErrorCode(-6005);
    } catch (const EAPDException& e) {
        EXPECT_STREQ(e.what(), "Cancel requested");
        EXPECT_EQ(ExceptionToCode(e), -6005);
    }
    // The family bases catch their members.
    EXPECT_THROW(RaiseOnErrorCode(-8064), EFax);
    EXPECT_THROW(RaiseOnErrorCode(-1009), EGeneral);

    // Zero and positive codes, such as progress code 4801, come back unchanged. With loading set,
    // even the negative -8001 is returned instead of raised.
    EXPECT_EQ(RaiseOnErrorCode(0), 0);
    EXPECT_EQ(RaiseOnErrorCode(4801), 4801);
    EXPECT_EQ(RaiseOnErrorCode(-8001, /*loading=*/true), -8001);
}

TEST(FaxCodes, ExceptionToCode) {
    EXPECT_EQ(ExceptionToCode(EInOutError(-5, "x")), -5);
    EXPECT_EQ(ExceptionToCode(EFaxBusy(-8064, "x")), -8064);
    // The standard allocation failure maps to -8, the same code that raises EOutOfMemory.
    EXPECT_EQ(ExceptionToCode(std::bad_alloc()), -8);
    EXPECT_EQ(ExceptionToCode(std::runtime_error("x")), -9999);
    // An exception that claims code 0 must not read back as success.
    EXPECT_EQ(ExceptionToCode(EAPDException(0, "x")), -9999);
    // A thrown int has no exception base class to query, so it gets the same fallback code as a
    // foreign std::exception.
    EXPECT_EQ(ExceptionToCode(std::make_exception_ptr(42)), -9999);
    EXPECT_EQ(ExceptionToCode(std::make_exception_ptr(EFaxBadFormat(-8001, "x"))), -8001);
}

TEST(FaxCodes, IoErrorCodes) {
    EXPECT_EQ(IoErrorCode(ENOENT, false), -2);
    EXPECT_EQ(IoErrorCode(EACCES, true), -5);
    EXPECT_EQ(IoErrorCode(ENOSPC, true), -101);
    // The second argument matters for EIO: true gives -160, "Device write error", and false gives
    // -100.
    EXPECT_EQ(IoErrorCode(EIO, true), -160);
    EXPECT_EQ(IoErrorCode(EIO, false), -100);
}
