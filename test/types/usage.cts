// Compiled with tsc --module nodenext: the package required from a
// CommonJS module, by name.
import quellor = require('quellor');
import { detach } from 'quellor';

const result: boolean | undefined = quellor.attach(false);
detach();
console.log(result);

// @ts-expect-error attach takes a Boolean
quellor.attach(1);
