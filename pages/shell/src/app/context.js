import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export const HostContext = createContext(null);
export const TextContext = createContext(null);
export const ToastContext = createContext(() => {});
export const RunnerContext = createContext({ runners: [] });

export const useHost = () => useContext(HostContext);
export const useTexts = () => useContext(TextContext);
export const useT = () => useContext(TextContext).t;
export const useToast = () => useContext(ToastContext);
export const useRunners = () => useContext(RunnerContext);
