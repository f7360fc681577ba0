// The title bar of an application window: the product's mark, the window's
// title and its controls. It follows the theme and the focus like the main
// window and hosts no runtime.
import { AppBar } from './Panels';
import { useThemeMode, useWindowFocus } from './theme';

export function ApplicationWindowFrame() {
  useThemeMode();
  useWindowFocus();
  return <AppBar titleMode />;
}
