// The switch moved to the shared controls; this name stays for the screens still importing it here.
export { default } from '../ui/Switch.jsx';
