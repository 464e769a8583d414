#!/usr/bin/env node
// Drives etcher-sdk the way its imaging app does: decompress (as etcher-sdk detects the image)
// and flash onto one block device with direct I/O, optionally followed by its own verification.
// bench/run.sh times this from start until the device is flushed.
// Usage: node flash.js IMAGE DEVICE [--verify]
'use strict';

const fs = require('fs');
const path = require('path');
const { sourceDestination, multiWrite } = require('etcher-sdk');

async function main() {
    const args = process.argv.slice(2);
    const verify = args.includes('--verify');
    const [image, device] = args.filter((a) => !a.startsWith('--'));
    if (!image || !device) {
        console.error('usage: node flash.js IMAGE DEVICE [--verify]');
        process.exit(2);
    }
    const name = path.basename(fs.realpathSync(device));
    const size = Number(fs.readFileSync(`/sys/class/block/${name}/size`, 'utf8')) * 512;
    // A drivelist entry by hand: the scanner would hide loop devices as system drives.
    const drive = {
        device,
        raw: device,
        devicePath: null,
        description: 'bench medium',
        size,
        blockSize: 512,
        logicalBlockSize: 512,
        isSystem: false,
        isReadOnly: false,
        isRemovable: true,
        mountpoints: [],
    };
    const source = new sourceDestination.File({ path: image });
    const destination = new sourceDestination.BlockDevice({
        drive,
        write: true,
        direct: true,
        unmountOnSuccess: false,
    });
    const failures = [];
    const result = await multiWrite.decompressThenFlash({
        source,
        destinations: [destination],
        onFail: (_dest, error) => failures.push(error),
        onProgress: () => {},
        verify,
    });
    for (const error of result.failures.values())
        failures.push(error);
    if (failures.length > 0) {
        console.error(`etcher-sdk failed: ${failures.map((e) => e.message).join('; ')}`);
        process.exit(1);
    }
    // Its writes are direct, but the clock must stop only once the device has everything.
    const fd = fs.openSync(device, 'r');
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    console.log(`etcher-sdk: ${result.bytesWritten} bytes written${verify ? ', verified' : ''}`);
}

main().catch((error) => {
    console.error(`etcher-sdk failed: ${error.stack || error}`);
    process.exit(1);
});
