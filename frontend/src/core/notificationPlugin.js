// Desktop notices through the shell's notifications plugin.
import {post} from './bridge.js';

export const notificationPlugin = Object.freeze({
    // Resolves true or false.
    isPermissionGranted: () => post({op: 'notification_permission_granted', args: {}}),
    // Resolves "granted", "denied" or "default".
    requestPermission: () => post({op: 'notification_request_permission', args: {}}),
    show: (title, body) => post({op: 'notification_show', args: {title, body}}),
});
