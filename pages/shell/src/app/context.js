import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export const HostContext = createContext(null);
export const TextContext = createContext(null);
export const ToastContext = createContext(() => {});
export const RunnerContext = createContext({ runners: [] });
// Puts the toast above whatever was drawn in the top layer since it was shown.
export const RaiseToastContext = createContext(() => {});

export const useHost = () => useContext(HostContext);
export const useTexts = () => useContext(TextContext);
export const useT = () => useContext(TextContext).t;
export const useToast = () => useContext(ToastContext);
export const useRunners = () => useContext(RunnerContext);
export const useRaiseToast = () => useContext(RaiseToastContext);
