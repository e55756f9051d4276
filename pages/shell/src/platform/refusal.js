// The native side's refusals of a verb on the local home, as sentences the
// pages recognise and then say in the window's own language.
import { displayPath, distinctByteSizes } from './format.js';
import { Work } from './phase.js';

// Another program runs a backend from the home's folder: nothing was touched.
// An erase says so with its own word.
export const FOLDER_HELD = '另一个 Quillmar 服务器正在使用它的文件夹，所以没有改动任何内容。请先停止那个服务器，然后再试一次。';
export const ERASE_HELD = 'held';

// Another piece of work on the home runs: the head, the work's name, the tail.
export const BUSY_HEAD = '本机服务正在';
export const BUSY_TAIL = '，请等它完成后再试。';
const WORKS = {
  备份: Work.backup,
  恢复备份: Work.restore,
  导出搬家包: Work.export,
  导入搬家包: Work.import,
  清除: Work.erase,
  设置: Work.setup,
  // A launch waiting for what a killed run left running on the home.
  收尾上次运行留下的工作: Work.settle,
  // The state files' lock, held by another window or program while it saves.
  保存设置: 'settings',
};

// A restore the data folder's disk has too little room for: the head, the
// least it needs, the middle, what is free, the tail (both in bytes).
export const NO_ROOM_HEAD = '数据文件夹所在的磁盘空间不够恢复这份备份：至少需要 ';
export const NO_ROOM_MIDDLE = ' 字节可用，现在只有 ';
export const NO_ROOM_TAIL = ' 字节';

// A file or folder that cannot be written, named in the sentence between its
// head and its tail: the data folder's lock file of an odd kind, or on a
// read-only or full disk (a verb that changes the saved wish to run the home
// adds that nothing of it was saved); the state files' lock file that cannot
// be used; and the data or configuration folder on a read-only or full disk,
// or one that cannot be made there: the folder, the middle, then where it
// goes. A sentence with a middle is read before the one-path sentence of the
// same head and tail, which it would otherwise pass for.
export const NOT_SAVED_TAIL = '这次的更改没有保存。';
const UNMADE_MIDDLE = ' 无法创建：要创建它的位置 ';
export const PLACES = {
  folderLock: {
    head: '数据文件夹的锁文件 ',
    tail: ' 无法使用：它必须是一个可以写入的普通文件，不能是链接、文件夹或其他种类的文件。请把它移走后再试。',
    notSaved: true,
  },
  folderLockReadOnly: {
    head: '数据文件夹的锁文件 ',
    tail: ' 无法写入：数据文件夹所在的磁盘是只读的。请让它可以写入后再试。',
    notSaved: true,
  },
  folderLockFull: { head: '数据文件夹的锁文件 ', tail: ' 无法写入：数据文件夹所在的磁盘已满。请腾出一些空间后再试。', notSaved: true },
  stateLock: {
    head: '设置的锁文件 ',
    tail: ' 无法使用：它必须是一个可以写入的普通文件，不能是链接或文件夹。请把它移走后再试。',
    notSaved: false,
  },
  dataUnmadeReadOnly: {
    head: '数据文件夹 ',
    middle: UNMADE_MIDDLE,
    tail: ' 所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。',
    notSaved: false,
  },
  dataUnmadeFull: {
    head: '数据文件夹 ',
    middle: UNMADE_MIDDLE,
    tail: ' 所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。',
    notSaved: false,
  },
  configUnmadeReadOnly: {
    head: '配置文件夹 ',
    middle: UNMADE_MIDDLE,
    tail: ' 所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。',
    notSaved: false,
  },
  configUnmadeFull: {
    head: '配置文件夹 ',
    middle: UNMADE_MIDDLE,
    tail: ' 所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。',
    notSaved: false,
  },
  dataReadOnly: { head: '数据文件夹 ', tail: ' 所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。', notSaved: false },
  dataFull: { head: '数据文件夹 ', tail: ' 所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。', notSaved: false },
  configReadOnly: { head: '配置文件夹 ', tail: ' 所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。', notSaved: false },
  configFull: { head: '配置文件夹 ', tail: ' 所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。', notSaved: false },
};

function placeOf(error) {
  for (const [cause, { head, middle, tail, notSaved }] of Object.entries(PLACES)) {
    const text = notSaved && error.endsWith(NOT_SAVED_TAIL) ? error.slice(0, -NOT_SAVED_TAIL.length) : error;
    if (text.length <= head.length + tail.length || !text.startsWith(head) || !text.endsWith(tail)) continue;
    const named = text.slice(head.length, text.length - tail.length);
    if (!middle) return { kind: 'place', cause, path: named };
    const paths = named.split(middle);
    // No middle: the one-path sentence, further on.
    if (paths.length === 1) continue;
    // One folder and one place it goes, or the sentence reads no way for sure.
    if (paths.length !== 2 || paths.includes('')) return null;
    return { kind: 'place', cause, other: paths[0], path: paths[1] };
  }
  return null;
}

const DIGITS = /^[0-9]{1,20}$/;

function noRoomOf(error) {
  if (!error.startsWith(NO_ROOM_HEAD) || !error.endsWith(NO_ROOM_TAIL)) return null;
  const figures = error.slice(NO_ROOM_HEAD.length, error.length - NO_ROOM_TAIL.length).split(NO_ROOM_MIDDLE);
  if (figures.length !== 2 || !figures.every((figure) => DIGITS.test(figure))) return null;
  return { kind: 'room', need: Number(figures[0]), free: Number(figures[1]) };
}

// { kind: 'held' }, { kind: 'busy', work } (work: a name above, else
// 'other'), { kind: 'room', need, free } (bytes), { kind: 'place', cause,
// path } (cause: a name of PLACES; with `other`, the folder that cannot be
// made in `path`), or null for any other answer.
export function refusalOf(error) {
  if (error === FOLDER_HELD || error === ERASE_HELD) return { kind: 'held' };
  if (typeof error !== 'string') return null;
  if (error.startsWith(BUSY_HEAD) && error.endsWith(BUSY_TAIL)) {
    const name = error.slice(BUSY_HEAD.length, error.length - BUSY_TAIL.length);
    return { kind: 'busy', work: Object.hasOwn(WORKS, name) ? WORKS[name] : 'other' };
  }
  return noRoomOf(error) ?? placeOf(error);
}

// The key of the text that says a refusal and what fills it in `locale`
// (the room's figures as sizes, the file or folder named), or null when
// `error` is none.
export function refusalText(error, locale) {
  const refusal = refusalOf(error);
  switch (refusal?.kind) {
    case 'held':
      return { key: 'desktop.server.folderHeld', values: {} };
    case 'busy':
      return { key: `desktop.server.busy.${refusal.work}`, values: {} };
    case 'room': {
      const [need, free] = distinctByteSizes([refusal.need, refusal.free], locale);
      return { key: 'desktop.server.restoreNoRoom', values: { need, free } };
    }
    case 'place': {
      const values = { path: displayPath(refusal.path) };
      if (refusal.other !== undefined) values.other = displayPath(refusal.other);
      return { key: `desktop.server.refused.${refusal.cause}`, values };
    }
    default:
      return null;
  }
}

export const refusalKey = (error) => refusalText(error)?.key ?? null;
export const refusalValues = (error, locale) => refusalText(error, locale)?.values ?? {};

// A refusal said through `t` in `locale`, or null when `error` is none.
export function sayRefusal(t, error, locale) {
  const text = refusalText(error, locale);
  return text && t(text.key, text.values);
}
