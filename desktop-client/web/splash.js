document.addEventListener('contextmenu', (event) => {
  event.preventDefault();
  event.stopPropagation();
});
