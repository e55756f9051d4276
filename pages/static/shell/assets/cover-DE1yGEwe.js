// Fades the cover in once its fonts are ready, so the first frame the user
// sees is the finished one.
await document.fonts.ready;
requestAnimationFrame(() => {
  document.documentElement.classList.add("ready");
});
