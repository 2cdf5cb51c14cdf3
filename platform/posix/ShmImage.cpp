#include "platform/posix/ShmImage.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

#include "common/Str.h"
#include "platform/posix/SysError.h"
#include "platform/posix/XErrorTrap.h"

namespace tavrin::platform {

void ShmImage::Detacher::operator()(void* address) const { ::shmdt(address); }

void ShmImage::SegmentImageDestroyer::operator()(XImage* image) const {
  image->data = nullptr;  // the segment's pixels are not Xlib's to free
  XDestroyImage(image);
}

Result<std::unique_ptr<ShmImage>> ShmImage::Create(Display* display, Visual* visual, int depth, int width, int height) {
  std::unique_ptr<ShmImage> shm(new ShmImage(display));
  shm->image_.reset(XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm->info_,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height)));
  if (!shm->image_) return Error::New(Cat("XShmCreateImage ", width, "x", height, " failed"));
  const size_t size = static_cast<size_t>(shm->image_->bytes_per_line) * static_cast<size_t>(height);

  shm->info_.shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shm->info_.shmid < 0) return SysError(Cat("shmget ", size, " bytes"), errno);
  void* address = ::shmat(shm->info_.shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    ::shmctl(shm->info_.shmid, IPC_RMID, nullptr);
    return SysError("shmat", err);
  }
  shm->mapping_.reset(address);
  shm->info_.shmaddr = shm->image_->data = static_cast<char*>(address);
  shm->info_.readOnly = False;

  Error attachError;
  {
    XErrorTrap trap(display);
    const Bool sent = XShmAttach(display, &shm->info_);
    attachError = trap.Sync("XShmAttach");
    if (!attachError && !sent) attachError = Error::New("XShmAttach failed");
  }
  // Marked for removal now that both sides have it mapped (or the server
  // refused it): the kernel frees the segment when the last one detaches,
  // also if this process dies without cleaning up.
  ::shmctl(shm->info_.shmid, IPC_RMID, nullptr);
  if (attachError) return attachError;
  shm->serverAttached_ = true;
  return shm;
}

ShmImage::~ShmImage() {
  if (!serverAttached_) return;
  XErrorTrap trap(display_);
  XShmDetach(display_, &info_);
  (void)trap.Sync("XShmDetach");  // nothing left to do about a failure
}

}  // namespace tavrin::platform
