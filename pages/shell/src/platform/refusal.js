// The native side's refusals of a verb on the local home, as sentences the
// pages recognise and then say in the window's own language.
import { byteSize } from './format.js';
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

const DIGITS = /^[0-9]{1,20}$/;

function noRoomOf(error) {
  if (!error.startsWith(NO_ROOM_HEAD) || !error.endsWith(NO_ROOM_TAIL)) return null;
  const figures = error.slice(NO_ROOM_HEAD.length, error.length - NO_ROOM_TAIL.length).split(NO_ROOM_MIDDLE);
  if (figures.length !== 2 || !figures.every((figure) => DIGITS.test(figure))) return null;
  return { kind: 'room', need: Number(figures[0]), free: Number(figures[1]) };
}

// { kind: 'held' }, { kind: 'busy', work } (work: a name above, else
// 'other'), { kind: 'room', need, free } (bytes), or null for any other
// answer.
export function refusalOf(error) {
  if (error === FOLDER_HELD || error === ERASE_HELD) return { kind: 'held' };
  if (typeof error !== 'string') return null;
  if (error.startsWith(BUSY_HEAD) && error.endsWith(BUSY_TAIL)) {
    const name = error.slice(BUSY_HEAD.length, error.length - BUSY_TAIL.length);
    return { kind: 'busy', work: Object.hasOwn(WORKS, name) ? WORKS[name] : 'other' };
  }
  return noRoomOf(error);
}

const KEYS = { held: 'desktop.server.folderHeld', room: 'desktop.server.restoreNoRoom' };

// The key of the text that says a refusal, or null when `error` is none.
export function refusalKey(error) {
  const refusal = refusalOf(error);
  if (!refusal) return null;
  return KEYS[refusal.kind] ?? `desktop.server.busy.${refusal.work}`;
}

// What fills the text of a refusal in `locale`: the room's figures as sizes.
export function refusalValues(error, locale) {
  const refusal = refusalOf(error);
  if (refusal?.kind !== 'room') return {};
  return { need: byteSize(refusal.need, locale), free: byteSize(refusal.free, locale) };
}
