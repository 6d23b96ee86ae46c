// The account record: the publish point and encoding settings the login hands out, the login flag
// and the presenter's local choices. Castora and the engine library compile this one declaration;
// the engine reads VDIntervalSecond, VDFPS and VBRQuality through a pointer the host hands it, so
// the field order and types are part of the contract. The record has no lock: the UI thread owns
// the writes, and other threads read only the fields named where they use them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace web::json {
class value;
}

struct UserInfo;

// The result of UserInfo::Login, called exactly once on a task-pool thread. Code 100: the service
// answered; the message is empty when the login was accepted, else the text to show. Code 500: the
// request failed (no connection, time-out, an HTTP error, a body that is not JSON); the message
// says why. The record is the one Login was called on.
using LoginCallback = std::function<void(int32_t code, std::wstring message, UserInfo* record)>;

struct UserInfo {
  // Field order and types are shared with the engine library: append only. The names are also
  // the member names of user.json and of the login reply.

  // The server's texts.
  std::wstring user;                            // account name as typed; "_usr_" of analytics
  std::wstring pwd;                             // password as typed (never its digest)
  std::wstring dsc = L"测速数据";               // description from the server
  std::wstring play_rtmp_url;                   // set by the constructor (deployment's test host)
  std::wstring play_hls_url;                    // set by the constructor (deployment's test host)
  std::wstring PubUrlPub = L"push";             // publish host prefix
  std::wstring PublishRoomInfo = L"zellive";    // publish application
  std::wstring stream;                          // stream name, optionally "?" and a query
  std::wstring PubWay = L"rtmp";                // publish protocol
  std::wstring StrKey;                          // stream key
  std::wstring Domain;                          // publish domain suffix, beginning with "."
  std::wstring strUserID = L"0";                // user id
  std::wstring Uin = L"402";                    // user number; "_uin_" of analytics
  std::wstring ChatUrl;                         // chat address
  std::wstring MaxOutResolution = L"1280*720";  // largest output size, "W*H"

  // The server's audio and encoding numbers; video bit rates are in units of 1024 bit/s.
  int32_t ADSampleRate = 44100;
  int32_t ADChannels = 2;
  int32_t ADBitperSample = 16;
  int32_t ADBitRate = 32;        // kbit/s
  int32_t VDIntervalSecond = 1;  // key-frame interval setting; read by the engine
  int32_t BFrameCount = 0;
  std::wstring VD_method = L"cbr";  // D set: the desktop source
  int32_t VDFPS = 7;                // read by the engine
  int32_t abrDqmin = 30;
  int32_t VDBitRate = 300;
  int32_t VBRQuality = 0;           // read by the engine
  std::wstring VC_method = L"cbr";  // C set: the camera
  int32_t VCFPS = 25;
  int32_t abrCqmin = 30;
  int32_t VCBitRate = 300;
  int32_t CQuality = 30;
  std::wstring VF_method = L"cbr";  // F set: the media file
  int32_t VFFPS = 15;
  int32_t abrFqmin = 30;
  int32_t VFBitRate = 300;
  int32_t VBRFQuality = 30;

  // Login state: 100 once a login reply was accepted.
  int32_t Flag = 500;

  // The presenter's local choices.
  int32_t _vDWidth = 640;
  int32_t _vDHeight = 480;
  std::wstring _outResoluton = L"640x480";  // spelled as in stored files
  std::wstring _audioDevice;
  int32_t _audioIndex = 0;
  bool _bLockCapWnd = false;
  bool _audioMix = false;
  bool _antiNoise = false;
  int32_t _iVolume = 60;  // 0..100
  int32_t _iLockMode = 0;
  bool _iSmoothZoom = false;
  bool _iMouseFollow = false;
  std::wstring _strRecordFilePath;
  int32_t _camIndex = 0;
  std::wstring _strCam;
  int32_t _iResolutionIndex = 3;
  int32_t _nAntiNoiseVal = 0;

  // Derived at construction, never stored.
  std::vector<std::wstring> _vecResolution;     // capture sizes offered
  std::vector<std::wstring> _vecOutResolution;  // output sizes offered

  // The output size was typed ("手动设置") rather than chosen from the list ("系统设置").
  bool _bManualResolution = false;

  // The defaults of this build, then InitResolutionList for the current virtual screen.
  UserInfo();

  // The one record of the process, created on first use and never destroyed. Castora only: the
  // engine gets its pointer from the host.
  static UserInfo* GetInstance();

  std::wstring GetOutResolution() const { return _outResoluton; }
  void SetOutResolution(const std::wstring& value) { _outResoluton = value; }
  std::wstring GetRecordFilePath() const { return _strRecordFilePath; }
  void SetRecordFilePath(const std::wstring& value) { _strRecordFilePath = value; }

  // The largest output size: the "W*H" of MaxOutResolution when it parses (taken as it stands),
  // else the arguments clamped to 0..1920 x 0..1080 (values outside become 1920 and 1080).
  std::pair<int32_t, int32_t> GetMaxOutResolution(int32_t width, int32_t height) const;

  // The account for analytics: 34 entries in code page 936, never the password, the stream key,
  // the description or the stream's query ("stream" is the name alone, as in GetPublishJson).
  std::map<std::string, std::string> ToMap() const;

  // Fills both size lists for the virtual screen (the bounding box of all monitors) as measured
  // now; no display counts as 0x0.
  void InitResolutionList();
  void InitResolutionList(int32_t virtualWidth, int32_t virtualHeight);

  // The account file user.json (UserInfoFile.cpp): code page 936 JSON, the password and stream key
  // protected for this user. Each returns "" on success, else the message. Load and save take no
  // lock: the UI thread, or the login callback while the UI waits for it, calls them.
  std::wstring LoadUserInfo(const std::wstring& path);
  std::wstring SaveUserInfo(const std::wstring& path) const;
  // The file's text, or "" while Flag is not 100 (only an accepted login is ever stored).
  std::wstring ToJson() const;

  // The login request (UserInfoLogin.cpp). Sends the account name (code page 936, URL-encoded)
  // and the MD5 of the password to the login address and returns at once; the continuation takes
  // an accepted reply into this record (on a task-pool thread) and then calls the callback. A name
  // or password that code page 936 cannot hold is refused without sending anything.
  void Login(const std::string& url, const std::wstring& user, const std::wstring& pwd,
             LoginCallback callback);
  // Takes the members of a login reply or of user.json into the record when "Flag" is the integer
  // 100; returns "" then, else the refusal text (and the record is untouched). Values that cannot
  // be used (a volume outside 0..100, a frame rate below 1, a bad output size or list index, a
  // record folder that is not an existing absolute directory) fall back to the defaults.
  std::wstring FromJson(const web::json::value& object);
  // The publish settings as one compact JSON text of strings, for comparing two logins; "" while
  // Flag is not 100.
  std::wstring GetPublishJson() const;

  // The account's identity for readers on other threads (analytics), which must never read the
  // live strings while a login fills them. FromJson on the process's record publishes it; code
  // that replaces that record's user or Uin by other means calls PublishIdentity afterwards.
  struct Identity {
    std::wstring user;
    std::wstring uin;
  };
  void PublishIdentity() const;
  // The last identity published; null before the first.
  static std::shared_ptr<const Identity> PublishedIdentity();
};
