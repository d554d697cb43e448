// The guest-memory layer for ES modules: the same module as guest.js.
import guest from './guest.js';

export const {
  GUEST_SIZE, MEM2_MIRRORS, MEM2_SIZE, MIRRORS, PointerError, TYPE_NAMES, guestType, locate, pointerPath, read,
  readBytes, readWatchFile, resolve, session, toOffset, watchList,
} = guest;
export default guest;
