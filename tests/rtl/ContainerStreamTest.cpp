// Queue, string list, streams and component ownership of the runtime layer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "Classes.h"
#include "Generics.h"

namespace {

TEST(QueueTest, FirstInFirstOutAndEmptyPeekRaises)
{
    // Enqueue and Push both add at the back and Dequeue and Pop both take from the front, as the
    // interleaved calls below show; Peek and Dequeue on an empty queue raise EListError.
    TQueue<UnicodeString> q;
    EXPECT_THROW(q.Peek(), EListError);
    EXPECT_THROW(q.Dequeue(), EListError);
    q.Enqueue(u"一");
    q.Enqueue(u"二");
    q.Push(u"三");
    EXPECT_EQ(q.Count(), 3);
    EXPECT_EQ(std::u16string(q.Peek()), u"一");
    EXPECT_EQ(q.Count(), 3) << "Peek leaves the item in place";
    // Dequeue returns the front item and removes it, unlike Peek.
    EXPECT_EQ(std::u16string(q.Dequeue()), u"一");
    EXPECT_EQ(std::u16string(q.Pop()), u"二");
    q.Enqueue(u"四");
    EXPECT_EQ(std::u16string(q.Dequeue()), u"三");
    EXPECT_EQ(std::u16string(q.Dequeue()), u"四");
    EXPECT_EQ(q.Count(), 0);
    EXPECT_THROW(q.Peek(), EListError);
    q.Enqueue(u"x");
    // Clear empties the queue, so the next Dequeue fails as it would on a fresh one.
    q.Clear();
    EXPECT_THROW(q.Dequeue(), EListError);
}

TEST(StringListTest, AddGetIndexOfDeleteAndBounds)
{
    TStringList list;
    // Add returns the new item's index and accepts duplicates.
    EXPECT_EQ(list.Add(u"a"), 0);
    EXPECT_EQ(list.Add(u"构建"), 1);
    EXPECT_EQ(list.Add(u"a"), 2);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(std::u16string(list[1]), u"构建");
    EXPECT_EQ(std::u16string(list.Strings(2)), u"a");
    EXPECT_EQ(list.IndexOf(u"a"), 0) << "the first match";
    EXPECT_EQ(list.IndexOf(u"构建"), 1);
    EXPECT_EQ(list.IndexOf(u"A"), -1) << "case matters";
    // Deleting index 0 shifts the later items down by one, so the second "a" moves from index 2 to
    // 1.
    list.Delete(0);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(std::u16string(list[0]), u"构建");
    EXPECT_EQ(list.IndexOf(u"a"), 1);
    // Valid indexes run from 0 to Count - 1; both -1 and Count, here 2, raise EListError on Get
    // and Delete.
    for (int bad : {-1, 2}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(list.Get(bad), EListError);
        EXPECT_THROW(list.Delete(bad), EListError);
    }
    list.Clear();
    EXPECT_EQ(list.Count(), 0);

    // The initializer-list constructor adds the items in order.
    TStringList init{u"x", u"y"};
    EXPECT_EQ(init.Count(), 2);
    EXPECT_EQ(std::u16string(init[1]), u"y");
}

// Copies exactly Size() bytes from the stream's buffer, so embedded zero bytes are kept.
std::string Contents(TMemoryStream& s)
{
    return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

TEST(MemoryStreamTest, WriteSeekReadAndSetSize)
{
    TMemoryStream s;
    EXPECT_EQ(s.Size(), 0);
    s.WriteBuffer("hello", 5);
    EXPECT_EQ(s.Position(), 5);
    EXPECT_EQ(s.Size(), 5);

    char buf[16] = {};
    // Seek returns the new position counted from the chosen origin; soEnd with -2 on five bytes
    // gives 3.
    EXPECT_EQ(s.Seek(1, soBeginning), 1);
    EXPECT_EQ(s.Read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "ell");
    EXPECT_EQ(s.Seek(-2, soEnd), 3);
    // Read returns how many bytes it actually copied and does not raise; ReadBuffer, below, raises
    // instead when fewer bytes remain.
    EXPECT_EQ(s.Read(buf, 10), 2) << "a read stops at the end";
    EXPECT_EQ(std::string(buf, 2), "lo");
    EXPECT_EQ(s.Read(buf, 10), 0);
    EXPECT_EQ(s.Seek(-1, soCurrent), 4);

    // Overwrite in the middle, then write past the end: the gap reads as zeros.
    s.SetPosition(1);
    s.WriteBuffer("EL", 2);
    EXPECT_EQ(Contents(s), "hELlo");
    // Seeking 2 past the end of 5 bytes sets position 7; writing there grows the stream to 8 bytes
    // and fills bytes 5 and 6 with zeros.
    s.Seek(2, soEnd);
    s.WriteBuffer("!", 1);
    EXPECT_EQ(Contents(s), std::string("hELlo\0\0!", 8));

    // Shrinking pulls the position back; growing keeps it and the old bytes.
    s.SetSize(3);
    EXPECT_EQ(s.Size(), 3);
    EXPECT_EQ(s.Position(), 3);
    s.SetSize(6);
    EXPECT_EQ(s.Size(), 6);
    EXPECT_EQ(s.Position(), 3);
    EXPECT_EQ(Contents(s).substr(0, 3), "hEL");

    s.SetPosition(5);
    EXPECT_THROW(s.ReadBuffer(buf, 2), EReadError) << "only one byte is left";

    s.Clear();
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Position(), 0);
}

TEST(MemoryStreamTest, CopyFromAndStringStream)
{
    // The UTF-16 text is stored as UTF-8: ten characters of three bytes each give 30 bytes.
    TStringStream source(u"构建临时文件目录失败");
    EXPECT_EQ(source.Size(), 30) << "held as UTF-8";
    EXPECT_EQ(source.Position(), 0);
    source.SetPosition(7);

    TMemoryStream whole;
    // With a count of 0 CopyFrom ignores the current position 7, copies from 0 to the end and
    // returns the number of bytes copied.
    EXPECT_EQ(whole.CopyFrom(&source, 0), 30) << "0 copies everything from the start";
    EXPECT_EQ(Contents(whole), UTF8Encode(u"构建临时文件目录失败"));

    source.SetPosition(3);
    TStringStream part;
    // A nonzero count copies from the current position: bytes 3 to 8 are the second and third
    // characters.
    EXPECT_EQ(part.CopyFrom(&source, 6), 6);
    EXPECT_EQ(std::u16string(part.DataString()), u"建临");

    source.SetPosition(27);
    TMemoryStream tooMuch;
    // From position 27 only 3 of the 6 requested bytes remain, so CopyFrom raises rather than
    // copying part.
    EXPECT_THROW(tooMuch.CopyFrom(&source, 6), EReadError);
}

class FileStreamTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place and creates a fresh directory, so each
        // test gets its own; it needs a writable buffer, hence templ.data().
        std::string templ = (std::filesystem::temp_directory_path() / "rtl_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        FDir = templ;
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(FDir, ec);
    }
    // Paths are joined in UTF-8 and converted with UTF8ToString, so the non-ASCII names used below
    // pass through that conversion.
    UnicodeString PathOf(const std::string& Name) const { return UTF8ToString(FDir + "/" + Name); }
    std::string ReadAll(const UnicodeString& Path) const
    {
        // Opened in binary mode and read to the end, so embedded zero bytes are kept.
        std::ifstream in(UTF8Encode(Path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string FDir;
};

TEST_F(FileStreamTest, CreateWritesAPrivateFileAndCreateAgainReplacesIt)
{
    const UnicodeString path = PathOf("附件.bin");
    {
        TFileStream f(path, fmCreate);
        f.WriteBuffer("a long first content", 20);
        EXPECT_EQ(f.Size(), 20);
    }
    EXPECT_EQ(ReadAll(path), "a long first content");
    struct stat st;
    ASSERT_EQ(::stat(UTF8Encode(path).c_str(), &st), 0);
    // Only the permission bits are compared: a file made with fmCreate must be readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        // Creating an existing file again truncates it; the new two bytes replace all twenty.
        TFileStream f(path, fmCreate | fmShareExclusive);
        f.WriteBuffer("ab", 2);
    }
    EXPECT_EQ(ReadAll(path), "ab") << "nothing of the old content remains";

    TFileStream r(path, fmOpenRead | fmShareDenyNone);
    char buf[8] = {};
    EXPECT_EQ(r.Size(), 2);
    r.ReadBuffer(buf, 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(r.Read(buf, 8), 0);
    EXPECT_THROW(r.WriteBuffer("x", 1), EWriteError) << "opened for reading only";
}

TEST_F(FileStreamTest, ReadWriteSeekAndSetSize)
{
    const UnicodeString path = PathOf("rw.bin");
    { TFileStream(path, fmCreate).WriteBuffer("0123456789", 10); }
    TFileStream f(path, fmOpenReadWrite);
    // On ten bytes, -3 from the end is position 7; writing two bytes then leaves the position at
    // 9.
    EXPECT_EQ(f.Seek(-3, soEnd), 7);
    f.WriteBuffer("XY", 2);
    EXPECT_EQ(f.Position(), 9);
    f.SetSize(4);
    EXPECT_EQ(f.Size(), 4);
    EXPECT_EQ(f.Position(), 4) << "a position past the new end is pulled back";
    f.SetSize(6);
    // Growing from 4 to 6 bytes appends zeros on disk.
    EXPECT_EQ(ReadAll(path), std::string("0123\0\0", 6));
    EXPECT_THROW(f.Seek(-100, soBeginning), EStreamError);
}

TEST_F(FileStreamTest, OpeningAMissingFileRaisesEFOpenError)
{
    const UnicodeString path = PathOf("缺少.bin");
    // The constructor must raise EFOpenError; reaching FAIL means the missing file was opened.
    try {
        TFileStream f(path, fmOpenRead);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
        EXPECT_NE(e.Message.find(path), std::u16string::npos) << "the message names the file";
    }
    EXPECT_FALSE(FileExists(path)) << "reading never creates";
    // fmCreate does not create missing directories, so a path inside one raises EFCreateError.
    EXPECT_THROW(TFileStream(PathOf("no/such/dir.bin"), fmCreate), EFCreateError);
}

class TRecorder : public TComponent {
public:
    // The recorder keeps a reference to Log, so the vector must outlive every recorder; each
    // recorder appends its id when destroyed, which records the order of destruction.
    TRecorder(TComponent* AOwner, std::vector<std::string>& Log, std::string Id)
        : TComponent(AOwner), FLog(Log), FId(std::move(Id))
    {
    }
    ~TRecorder() override { FLog.push_back(FId); }

private:
    std::vector<std::string>& FLog;
    std::string FId;
};

TEST(ComponentTest, OwnerFreesWhatItOwnsLastInsertedFirst)
{
    std::vector<std::string> log;
    auto* owner = new TDataModule(nullptr);
    bool destroyHandlerSawChildren = false;
    owner->OnDestroy = [&](TObject* Sender) {
        // When the handler runs, the owner must still hold its three children, so OnDestroy fires
        // before they are freed.
        destroyHandlerSawChildren = static_cast<TComponent*>(Sender)->ComponentCount() == 3;
        log.push_back("OnDestroy");
    };
    auto* a = new TRecorder(owner, log, "a");
    a->Name = u"A";
    new TRecorder(owner, log, "b");
    auto* c = new TRecorder(owner, log, "c");
    auto* gone = new TRecorder(owner, log, "gone");
    Free(gone);  // a component freed early leaves its owner's list
    EXPECT_EQ(owner->ComponentCount(), 3);
    // FindComponent matches by Name; "Z" names nothing and yields nullptr.
    EXPECT_EQ(owner->FindComponent(u"A"), a);
    EXPECT_EQ(owner->FindComponent(u"Z"), nullptr);
    // Components(2) is the third remaining child, c, because gone has already left the list.
    EXPECT_EQ(owner->Components(2), c);

    Free(owner);
    EXPECT_TRUE(destroyHandlerSawChildren);
    // gone was logged when freed early; freeing the owner then runs OnDestroy and frees the
    // children from the last inserted to the first.
    EXPECT_EQ(log, (std::vector<std::string>{"gone", "OnDestroy", "c", "b", "a"}));
}

// A data module is freed by Free() or by its owner, and either way its destroy handler runs;
// a plain delete, which would skip it, does not compile.
static_assert(!std::is_destructible_v<TDataModule>);

TEST(ComponentTest, AModuleFreedByItsOwnerRunsItsDestroyHandler)
{
    TComponent* owner = new TComponent(nullptr);
    auto* module = new TDataModule(owner);
    int handled = 0;
    // Sender must be the module itself, and the handler must run exactly once even though the
    // module is freed through its owner.
    module->OnDestroy = [&](TObject* Sender) {
        EXPECT_EQ(Sender, module);
        ++handled;
    };
    Free(owner);
    EXPECT_EQ(handled, 1);
}

}  // namespace
