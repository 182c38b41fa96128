/*
 * Passes file operations on to another IFile, held by shared pointer in file_, and returns its
 * results unchanged. Each forwarding method checks the pointer first, so an object built around
 * null still answers calls, with the failure value that suits the return type: false, 0 bytes, -1,
 * an empty name or an invalid handle. Opening, closing or moving the position here acts directly
 * on the shared file.
 */
#include <utility>

#include "oxel/core/file.h"
#include "oxel/core/logger.h"

namespace oxel::filesystem {

FileDecorator::FileDecorator(std::shared_ptr<IFile> file) {
  // A null file is reported but still stored, since a constructor has no return value to refuse it
  // with; the checks in the other methods then fail each call.
  OXEL_CHECK_FAILED(!file);
  file_ = std::move(file);
}

FileDecorator::~FileDecorator() {
  // This closes the file itself, so other holders of the same shared pointer find it closed too;
  // reset() gives up only this object's share.
  if (file_) file_->Close();
  file_.reset();
}

bool FileDecorator::OpenWrite(const char* filename, uint32_t flags) {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return false;
  return file_->OpenWrite(filename, flags);
}

bool FileDecorator::OpenRead(const char* filename, uint32_t flags) {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return false;
  return file_->OpenRead(filename, flags);
}

void FileDecorator::Close() {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return;
  file_->Close();
}

uint32_t FileDecorator::Read(void* buffer, uint32_t buffer_size) {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return 0;
  return file_->Read(buffer, buffer_size);
}

uint32_t FileDecorator::Write(const void* buffer, uint32_t buffer_size) {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return 0;
  return file_->Write(buffer, buffer_size);
}

bool FileDecorator::FlushBuffer() {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return false;
  return file_->FlushBuffer();
}

// Size and position report a missing file as -1, the failure value of every IFile: 0 would read as
// an empty file or the start of one.
int64_t FileDecorator::GetFileSize() {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return -1;
  return file_->GetFileSize();
}

std::string FileDecorator::GetFileName() const {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return {};
  return file_->GetFileName();
}

NativeHandle FileDecorator::GetNativeHandle() const {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return kInvalidHandle;
  return file_->GetNativeHandle();
}

bool FileDecorator::IsOpen() const {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return false;
  return file_->IsOpen();
}

bool FileDecorator::SetFilePosition(int64_t distance, int32_t move_method) {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return false;
  return file_->SetFilePosition(distance, move_method);
}

int64_t FileDecorator::GetFilePosition() {
  if (OXEL_CHECK_FAILED(file_==nullptr)) return -1;
  return file_->GetFilePosition();
}

}  // namespace oxel::filesystem
