// The native side's refusals of a verb on the local home, as sentences the
// pages recognise and then say in the window's own language.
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

// { kind: 'held' }, { kind: 'busy', work } (work: a name above, else
// 'other'), or null for any other answer.
export function refusalOf(error) {
  if (error === FOLDER_HELD || error === ERASE_HELD) return { kind: 'held' };
  if (typeof error === 'string' && error.startsWith(BUSY_HEAD) && error.endsWith(BUSY_TAIL)) {
    const name = error.slice(BUSY_HEAD.length, error.length - BUSY_TAIL.length);
    return { kind: 'busy', work: Object.hasOwn(WORKS, name) ? WORKS[name] : 'other' };
  }
  return null;
}

// The key of the text that says a refusal, or null when `error` is none.
export function refusalKey(error) {
  const refusal = refusalOf(error);
  if (!refusal) return null;
  return refusal.kind === 'held' ? 'desktop.server.folderHeld' : `desktop.server.busy.${refusal.work}`;
}
