/*
 * Turns event records, date-times and durations into log text. The PlusV overloads chain their
 * fields through a temporary Record, which adds names and separators, and Done hands over the
 * finished string. A list of chunks calls back into PlusV for its elements. FormatDuration works
 * differently: with Frac and Int it fills a fixed buffer from the end towards the front, so the
 * smallest unit is written first.
 */
#include "src/events/print.h"

#include <cstdint>

namespace stelvar::events {
namespace {

// Builds "{Name:value Name:value}".
class Record {
 public:
  Record() { out_.push_back('{'); }
  Record& Field(std::string_view name, std::string_view text) {
    Name(name);
    out_ += text;
    return *this;
  }
  // For a bool this non-template overload wins over the integral template, which would print 1 or
  // 0.
  Record& Field(std::string_view name, bool v) {
    // The explicit string_view matters: a bare literal is a pointer, which converts to bool in
    // preference to string_view, so the call would pick this overload again and recurse.
    return Field(name, std::string_view(v ? "true" : "false"));
  }
  template <class T>
  requires std::is_integral_v<T> Record& Field(std::string_view name, T v) {
    Name(name);
    // Widened so that an 8-bit field prints as a number, not a character.
    if constexpr (std::is_signed_v<T>) {
      out_ += std::to_string(static_cast<long long>(v));
    } else {
      out_ += std::to_string(static_cast<unsigned long long>(v));
    }
    return *this;
  }
  Record& Field(std::string_view name, const DateTime& t) {
    // The temporary string lives until the call has returned, and by then its text has been copied
    // into out_.
    return Field(name, std::string_view(FormatDateTime(t)));
  }
  Record& Field(std::string_view name, const std::vector<FileChunkInfo>& list) {
    Name(name);
    out_.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_.push_back(' ');
      out_ += PlusV(list[i]);
    }
    out_.push_back(']');
    return *this;
  }
  // Moves the text out, so no field may be added afterwards.
  std::string Done() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void Name(std::string_view name) {
    // A length of 1 means only the opening brace is there, so the first field gets no space before
    // it.
    if (out_.size() > 1) out_.push_back(' ');
    out_ += name;
    out_.push_back(':');
  }
  std::string out_;
};

// Digits of a fraction below `prec` places, written backwards into buf ending at w, trailing
// zeros left out (and the period too when nothing is left); returns the integer part.
std::uint64_t Frac(char* buf, int& w, std::uint64_t v, int prec) {
  // Turns on at the lowest non-zero digit and stays on, so inner zeros survive. With prec 3, 1050
  // drops the last 0, writes .05 and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void Int(char* buf, int& w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet 1m0s needs its 0.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
}

void AppendOffset(std::string& out, std::int32_t offset) {
  int minutes = offset / 60;
  // The sign is taken from the total minutes, because the hour part can lose it: -1800 seconds is
  // -30 minutes, whose hour part is 0, and prints as -0030.
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  out += fmt::format("{:02d}{:02d}", minutes / 60, minutes % 60);
}

}  // namespace

// The whole chain works on one Record, since Field returns a reference to it. The order of the
// calls is the order in the output.
std::string PlusV(const ChunkEvent& e) {
  return Record()
      .Field("ChunkID", e.ChunkID)
      .Field("ObjectID", e.ObjectID)
      .Field("TargetId", e.TargetId)
      .Field("TargetName", e.TargetName)
      .Field("BucketName", e.BucketName)
      .Field("Size", e.Size)
      .Field("Usecount", e.Usecount)
      .Field("IsUpload", e.IsUpload)
      .Field("Timestamp", e.Timestamp)
      .Done();
}

std::string PlusV(const FileChunkInfo& e) {
  return Record().Field("ChunkID", e.ChunkID).Field("Offset", e.Offset).Done();
}

std::string PlusV(const FileEvent& e) {
  return Record()
      .Field("FileID", e.FileID)
      .Field("ChunkIDs", e.ChunkIDs)
      .Field("TierID", e.TierID)
      .Field("TargetId", e.TargetId)
      .Field("AgentName", e.AgentName)
      .Field("VolName", e.VolName)
      .Field("TargetName", e.TargetName)
      .Field("BucketName", e.BucketName)
      .Field("Size", e.Size)
      .Field("JobID", e.JobID)
      .Field("JobStartTime", e.JobStartTime)
      .Field("JobEndTime", e.JobEndTime)
      .Field("IsUpload", e.IsUpload)
      .Field("IsDelete", e.IsDelete)
      .Field("Time", e.Time)
      .Done();
}

std::string PlusV(const MetadataEvent& e) {
  return Record()
      .Field("FileID", e.FileID)
      .Field("ParentID", e.ParentID)
      .Field("Name", e.Name)
      .Field("JobID", e.JobID)
      .Field("Isfile", e.Isfile)
      .Done();
}

std::string PlusV(const DbRunHistory& e) {
  return Record()
      .Field("ID", e.ID)
      .Field("Instance", e.Instance)
      .Field("ClTierID", e.ClTierID)
      .Field("StartTime", e.StartTime)
      .Field("EndTime", e.EndTime)
      .Field("Status", e.Status)
      .Field("ErrorDetails", e.ErrorDetails)
      .Field("TriggerSource", e.TriggerSource)
      .Field("StopSource", e.StopSource)
      .Field("FilesMigrated", e.FilesMigrated)
      .Field("DataSize", e.DataSize)
      .Field("FilesDeleted", e.FilesDeleted)
      .Field("DataSizeDeleted", e.DataSizeDeleted)
      .Field("LastUpdateTime", e.LastUpdateTime)
      .Field("EstimatedSpace", e.EstimatedSpace)
      .Field("EstimateForRecall", e.EstimateForRecall)
      .Field("PolicyID", e.PolicyID)
      .Done();
}

std::string FormatDateTime(const DateTime& t) {
  const CivilTime c = t.Local();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.Year, c.Month, c.Day,
                                c.Hour, c.Minute, c.Second);
  if (c.Nanosecond != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes .005000000 and then .005. The
    // non-zero test above ensures that trimming stops at a digit.
    std::string frac = fmt::format(".{:09d}", c.Nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out.push_back(' ');
  AppendOffset(out, t.OffsetSeconds());
  out.push_back(' ');
  if (t.IsUTC()) {
    out += "UTC";
  } else {
    AppendOffset(out, t.OffsetSeconds());
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, for the most negative count, is -2562047h47m16.854775808s, which takes 25
  // bytes.
  char buf[32];
  int w = sizeof buf;
  const bool neg = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  // Negating as unsigned also works for the most negative count, whose positive value does not fit
  // the signed type.
  if (neg) u = 0 - u;
  // Below one second a single unit is used, and prec is the number of decimal digits between it
  // and a nanosecond: 1500000 has prec 6 and gives 1.5ms.
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the character goes in first.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = Frac(buf, w, u, prec);
    Int(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90500000000, Frac writes .5 and returns 90 seconds; 90 % 60 gives 30 and one minute
    // remains, so the text is 1m30.5s.
    u = Frac(buf, w, u, 9);
    Int(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when reached, but smaller ones are then kept even at zero, as in
    // 2h0m0s. Hours are the last unit and are not reduced.
    if (u > 0) {
      buf[--w] = 'm';
      Int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        Int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

}  // namespace stelvar::events
